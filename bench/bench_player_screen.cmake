nimbera_bench(bench_player_screen app PkgConfig::FFMPEG)
