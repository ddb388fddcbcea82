if(TARGET tavik_filemanager_ui)
  tavik_add_bench(filemanager_ui_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/filemanager_ui_bench.cpp
    DEPS tavik_filemanager_ui tavik_filemanager tavik_app Qt6::Widgets)
  # Its own main prints the ratios after the runs.
  target_compile_definitions(filemanager_ui_bench PRIVATE TAVIK_BENCH_OWN_MAIN=1)
endif()
