nimbera_bench(bench_segment qiv_player_lib PkgConfig::FFMPEG)
# The segment benchmark drives both decoder backends directly.
target_include_directories(bench_segment PRIVATE ${CMAKE_SOURCE_DIR}/support/qiv_player_lib/src)
