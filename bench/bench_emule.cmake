nimbera_bench(bench_emule engine)
