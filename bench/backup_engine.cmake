# The backup engine against the simulated phone: many small files backed up and restored,
# against Debian's adb pulling and pushing the same folder over the same bridge server.
if(TARGET tavik_backup_engine AND TARGET tavik_sim_service)
  find_package(GTest REQUIRED)
  set(_svc ${PROJECT_SOURCE_DIR}/tests/sim_service/support)
  tavik_add_bench(backup_engine_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup_engine.cpp ${_svc}/AppSession.cpp ${_svc}/ServiceTestClient.cpp
    DEPS tavik_backup_engine tavik_backup_records tavik_sim_service tavik_sim_with_tools tavik_devicelink
         tavik_protocol tavik_protocpp GTest::gtest)
  target_include_directories(backup_engine_bench PRIVATE ${_svc} ${PROJECT_SOURCE_DIR}/tests)
endif()
