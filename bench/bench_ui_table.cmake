nimbera_bench(bench_ui_table ui)
# The pinned fonts of the UI tests, so the text measures as in the suites.
target_compile_definitions(bench_ui_table PRIVATE UI_FONTS_CONF="${CMAKE_SOURCE_DIR}/ui/testing/fonts.conf")
