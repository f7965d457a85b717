nimbera_bench(bench_runtime engine)
