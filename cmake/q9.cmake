# q9_package(<name> [DEPS <targets>...])
#   One static library q9_<name> from every .cpp in the calling folder (not below it).
#   Includes are rooted at src/lib, so code includes "utils/config.h".
function(q9_package name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(q9_${name} STATIC ${sources})
  target_include_directories(q9_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src/lib)
  target_link_libraries(q9_${name} PUBLIC ${ARG_DEPS})
endfunction()

# q9_test(<name> [DEPS <targets>...])
#   One GoogleTest program from every .cpp in the calling folder, registered with CTest.
function(q9_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# Adds every folder below `dir` that holds a CMakeLists.txt, so that each package owns its file.
function(q9_add_all_below dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file ${lists})
    get_filename_component(sub ${list_file} DIRECTORY)
    add_subdirectory(${dir}/${sub})
  endforeach()
endfunction()
