# The engine's media backup (files pulled and encrypted as they arrive) against the same bridge
# pulls of the same files alone.
if(TARGET tavik_backup_engine AND TARGET tavik_sim_service)
  find_package(GTest REQUIRED)
  set(_svc ${PROJECT_SOURCE_DIR}/tests/sim_service/support)
  tavik_add_bench(backup_media_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup_media.cpp ${_svc}/AppSession.cpp ${_svc}/ServiceTestClient.cpp
    DEPS tavik_backup_engine tavik_backup_records tavik_sim_service tavik_sim_with_tools tavik_devicelink
         tavik_protocol tavik_protocpp GTest::gtest)
  target_include_directories(backup_media_bench PRIVATE ${_svc} ${PROJECT_SOURCE_DIR}/tests)
endif()
