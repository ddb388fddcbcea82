# The restore sheet of a record's pictures: opening it for 1,000 pictures in 10 folders.
if(TARGET tavik_backup_ui)
  tavik_add_bench(backup_sheets_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup_sheets.cpp
    DEPS tavik_backup_ui tavik_backup_engine tavik_backup_records tavik_app Qt6::Widgets)
  target_compile_definitions(backup_sheets_bench PRIVATE TAVIK_BENCH_OWN_MAIN=1)
endif()
