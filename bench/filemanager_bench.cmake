# File manager against the simulated phone: a large listing, import and export of many small
# files and of one large file, and a search with many hits. Short by default; set
# TAVIK_BENCH_FULL=1 for the full sizes (100,000 entries, 10,000 files, 1 GiB).
if(TARGET tavik_sim_service AND TARGET tavik_filemanager)
  find_package(GTest REQUIRED)
  file(GLOB _fm_bench_support ${PROJECT_SOURCE_DIR}/tests/sim_service/support/*.cpp
                              ${PROJECT_SOURCE_DIR}/tests/filemanager/support/*.cpp)
  tavik_add_bench(filemanager_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/filemanager_bench.cpp ${_fm_bench_support}
    DEPS tavik_filemanager tavik_sim_service tavik_sim_with_tools tavik_protocol tavik_protocpp tavik_devicelink
         GTest::gtest)
  target_include_directories(filemanager_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/sim_service
                                                       ${PROJECT_SOURCE_DIR}/tests/filemanager)
endif()
