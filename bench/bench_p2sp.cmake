nimbera_bench(bench_p2sp engine)
# nginx and the test utilities of tests/ serve the file.
target_include_directories(bench_p2sp PRIVATE ${CMAKE_SOURCE_DIR}/tests)
