if(TARGET ui_host_gtk)
  nimbera_bench(bench_host_idle ui_host_gtk ui_gallery)
endif()
