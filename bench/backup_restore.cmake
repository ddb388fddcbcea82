# The engine's media restore (with and without a password) against Debian's adb push of the same
# pictures, both through a Debian adb server attached to the simulated phone.
if(TARGET tavik_backup_engine AND TARGET tavik_sim_service)
  find_package(GTest REQUIRED)
  set(_svc ${PROJECT_SOURCE_DIR}/tests/sim_service/support)
  tavik_add_bench(backup_restore_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup_restore.cpp ${_svc}/AppSession.cpp ${_svc}/ServiceTestClient.cpp
    DEPS tavik_backup_engine tavik_backup_records tavik_sim_service tavik_sim_with_tools tavik_devicelink
         tavik_protocol tavik_protocpp GTest::gtest)
  target_include_directories(backup_restore_bench PRIVATE ${_svc} ${PROJECT_SOURCE_DIR}/tests)
endif()
