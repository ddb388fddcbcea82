# Sync push/pull throughput against the simulated bridge server (needs the simulator library).
if(TARGET tavik_sim AND TARGET tavik_devicelink)
  tavik_add_bench(devicelink_sync_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/devicelink_sync.cpp
    DEPS tavik_devicelink tavik_sim tavik_platform tavik_utils)
endif()
