nimbera_bench(bench_loopback engine)
