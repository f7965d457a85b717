nimbera_bench(bench_decode qiv_player_lib PkgConfig::FFMPEG)
# The decode benchmark drives the decoder facade directly.
target_include_directories(bench_decode PRIVATE ${CMAKE_SOURCE_DIR}/support/qiv_player_lib/src)
