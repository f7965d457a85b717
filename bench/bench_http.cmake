nimbera_bench(bench_http engine)
# nginx is started with the kernel tests' helper.
target_include_directories(bench_http PRIVATE ${CMAKE_SOURCE_DIR}/tests)
