# tavik_add_library(<name> SOURCES ... [DEPS ...])
# One library per source folder, static unless TAVIK_SHARED_LIBS asks for shared ones. The
# folder's parent (src/) is on the include path, so headers are included as "Utils/VLLog.h",
# "platform/dispatch.h" and so on.
function(tavik_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(TAVIK_SHARED_LIBS)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# tavik_add_test(<name> SOURCES ... [DEPS ...])
# A GoogleTest executable whose cases are registered with CTest one by one. A case of a
# parameter table is named by its table name (or its number), never by the printed parameter:
# a parameter printed as its bytes carries addresses that change from one listing to the
# next, and a case whose name changes cannot be found again by it (a rerun of the failed
# ones, a list compared with a run).
function(tavik_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/common/terminate_trace.cpp
                         ${PROJECT_SOURCE_DIR}/tests/common/server_owner.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "TAVIK_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR};TAVIK_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# tavik_add_bench(<name> SOURCES ... [DEPS ...])
function(tavik_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
endfunction()

# tavik_glob_library(<name> [DEPS ...])
# A library made of every .cpp in the calling folder (recursively). Several engineers add
# files to the shared folders, so nobody has to edit a source list.
function(tavik_glob_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  tavik_add_library(${name} SOURCES ${srcs} DEPS ${ARG_DEPS})
endfunction()

# tavik_glob_tests(<prefix> [DEPS ...])
# One test executable per *_test.cpp file in the calling folder, named <prefix>_<file>.
function(tavik_glob_tests prefix)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(base ${t} NAME_WE)
    tavik_add_test(${prefix}_${base} SOURCES ${t} ${support} DEPS ${ARG_DEPS})
  endforeach()
endfunction()
