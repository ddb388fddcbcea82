# Phone service protocol: request round trips, reassembly of a large answer, stream pulls.
tavik_add_bench(protocol_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_bench.cpp
          ${PROJECT_SOURCE_DIR}/tests/protocol/support/FakePhone.cpp
          ${PROJECT_SOURCE_DIR}/tests/protocol/support/TestKeys.cpp
  DEPS tavik_protocol)
target_include_directories(protocol_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/protocol)
