nimbera_bench(bench_connect_manager engine)
# The pipes and sources it drives are the test doubles of the kernel tests.
target_include_directories(bench_connect_manager PRIVATE ${CMAKE_SOURCE_DIR}/tests)
