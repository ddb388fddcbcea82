# Media library: a 50,000-item catalogue answer loaded and grouped, against parsing it alone;
# painting one screenful of the grid at the top, middle and end of 50,000 items.
if(TARGET tavik_media)
  tavik_add_bench(media_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_bench.cpp DEPS tavik_media tavik_protocol tavik_protocpp)
endif()
if(TARGET tavik_media_ui)
  tavik_add_bench(media_grid_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_grid_bench.cpp DEPS tavik_media_ui Qt6::Widgets)
endif()
# Thumbnails of one screenful fetched and shown, against pulling the same files alone.
if(TARGET tavik_media AND TARGET tavik_sim)
  tavik_add_bench(media_thumbs_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_thumbs_bench.cpp
    DEPS tavik_media tavik_sim tavik_devicelink Qt6::Gui)
endif()
# Photos imported to and exported from the simulated phone through the catalogue's tasks (the
# phone indexing each photo, making its thumbnail and reporting it), against the same bytes
# copied file to file over raw loopback TCP.
if(TARGET tavik_media AND TARGET tavik_sim_service)
  find_package(GTest REQUIRED)
  set(_svc ${PROJECT_SOURCE_DIR}/tests/sim_service/support)
  tavik_add_bench(media_transfer_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_transfer_bench.cpp ${PROJECT_SOURCE_DIR}/tests/media/support/MediaSession.cpp
            ${_svc}/AppSession.cpp ${_svc}/ServiceTestClient.cpp
    DEPS tavik_media tavik_sim_service tavik_sim_with_tools tavik_devicelink tavik_protocol tavik_protocpp GTest::gtest)
  target_include_directories(media_transfer_bench PRIVATE ${_svc} ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/sim_service)
endif()
