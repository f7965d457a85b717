nimbera_bench(bench_udt engine)
