nimbera_bench(bench_player_screen app app_media PkgConfig::FFMPEG)
