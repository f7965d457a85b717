nimbera_bench(bench_bt engine)
