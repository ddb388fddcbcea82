# Media library: a 50,000-item catalogue answer loaded and grouped, against parsing it alone;
# painting one screenful of the grid at the top, middle and end of 50,000 items.
if(TARGET tavik_media)
  tavik_add_bench(media_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_bench.cpp DEPS tavik_media tavik_protocpp)
endif()
if(TARGET tavik_media_ui)
  tavik_add_bench(media_grid_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_grid_bench.cpp DEPS tavik_media_ui Qt6::Widgets)
endif()
# Thumbnails of one screenful fetched and shown, against pulling the same files alone.
if(TARGET tavik_media AND TARGET tavik_sim)
  tavik_add_bench(media_thumbs_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_thumbs_bench.cpp
    DEPS tavik_media tavik_sim tavik_devicelink Qt6::Gui)
endif()
