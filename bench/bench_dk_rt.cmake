nimbera_bench(bench_dk_rt engine)
