nimbera_bench(bench_download)
# nginx and the temporary folder come from the tests' helpers.
target_include_directories(bench_download PRIVATE ${CMAKE_SOURCE_DIR}/tests)
