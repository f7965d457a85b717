nimbera_bench(bench_bt_swarm engine)
