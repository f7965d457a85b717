nimbera_bench(bench_video_render app)
target_include_directories(bench_video_render PRIVATE ${CMAKE_SOURCE_DIR}/support/qiv_player_lib/src)
