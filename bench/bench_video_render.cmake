nimbera_bench(bench_video_render app app_media)
target_include_directories(bench_video_render PRIVATE ${CMAKE_SOURCE_DIR}/support/qiv_player_lib/src)
