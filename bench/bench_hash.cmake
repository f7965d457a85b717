nimbera_bench(bench_hash engine PkgConfig::OPENSSL)
