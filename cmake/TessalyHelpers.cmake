# Shared build rules: every target of ours compiles with the same warnings.
function(tsy_warnings target)
  # GCC 12 flags every member an options struct's designated initialiser leaves to its
  # default, which is how option structs are meant to be filled here.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
endfunction()

# tsy_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One shared library per deliverable; headers are included as "<folder>/<file>.h"
# relative to the repository root.
function(tsy_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  tsy_warnings(${name})
endfunction()

# tsy_test(NAME SOURCES ... LIBS ...): one GoogleTest binary, registered with CTest.
function(tsy_test name)
  if(NOT TESSALY_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  tsy_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "TSY_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
