# Sync push/pull throughput against the simulated bridge server (needs the simulator library).
if(TARGET tavik_sim AND TARGET tavik_devicelink)
  # One transfer in a fresh process, timed by the benchmark beside Debian's adb.
  add_executable(devicelink_sync_once ${CMAKE_CURRENT_LIST_DIR}/devicelink_sync_once.cpp)
  target_include_directories(devicelink_sync_once PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(devicelink_sync_once PRIVATE tavik_devicelink tavik_platform tavik_utils Threads::Threads)
  tavik_add_bench(devicelink_sync_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/devicelink_sync.cpp
    DEPS tavik_devicelink tavik_sim tavik_platform tavik_utils)
  add_dependencies(devicelink_sync_bench devicelink_sync_once)
endif()
