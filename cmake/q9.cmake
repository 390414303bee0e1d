# q9_package(<name> [DEPS <targets>...])
#   One static library q9_<name> from every .cpp in the calling folder (not below it).
#   Includes are rooted at src/lib, so code includes "utils/config.h".
function(q9_package name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    add_library(q9_${name} INTERFACE)
    target_include_directories(q9_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src/lib)
    target_link_libraries(q9_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(q9_${name} STATIC ${sources})
  target_include_directories(q9_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src/lib)
  target_link_libraries(q9_${name} PUBLIC ${ARG_DEPS})
endfunction()

# q9_test(<name> [NO_UNITY] [DEPS <targets>...] [PROPERTIES <test properties>...])
#   One GoogleTest program from every .cpp in the calling folder, registered with CTest. Files
#   named *_linux_test.cpp test Linux stand-ins (mode bits, /proc, user ids, fork) and are left out
#   of the Windows build; files named *_windows_test.cpp test Win32 bindings and are built only
#   there.
function(q9_test name)
  cmake_parse_arguments(ARG "NO_UNITY" "" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_linux_test\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows_test\\.cpp$")
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  # On Linux a test program compiles as one unit: its files share the heavy headers (GoogleTest,
  # JSON, fmt, the network library), which are then read once instead of once per file. A program
  # whose files define the same helper names says NO_UNITY. (The Windows build compiles file by
  # file: its Windows-only test files have not been tried together.)
  if(NOT ARG_NO_UNITY AND NOT CMAKE_CROSSCOMPILING)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  else()
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # q9_utils: the tests' temporary folders are removed by the agent's own RemoveTree.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} q9_utils GTest::gtest GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    # The programs run only under the emulator, which the test run sets up: list their tests then.
    set(discovery DISCOVERY_MODE PRE_TEST)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${discovery} PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()

# Adds every folder below `dir` that holds a CMakeLists.txt, so that each package owns its file.
function(q9_add_all_below dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file ${lists})
    get_filename_component(sub ${list_file} DIRECTORY)
    file(RELATIVE_PATH from_root ${CMAKE_SOURCE_DIR} ${dir}/${sub})
    if(from_root IN_LIST Q9_WINDOWS_LEFT_OUT)
      continue()
    endif()
    add_subdirectory(${dir}/${sub})
  endforeach()
endfunction()
