# Shared build rules: every target of ours compiles with the same warnings and float rules.
function(tsy_warnings target)
  # GCC 12 flags every member an options struct's designated initialiser leaves to its
  # default, which is how option structs are meant to be filled here.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  # No fused multiply-add: float results must be the ones of plain multiply-then-add.
  target_compile_options(${target} PRIVATE -ffp-contract=off)
endfunction()

# Precompiled headers: the heavy third-party headers are parsed once into one object
# target for the libraries and programs and one for the test binaries, and every target of
# ours reuses them (tsy_pch). A target whose flags differ from the donor's would silently
# parse the headers again, so the donors are built with the same options as everyone else.
function(tsy_make_pch_donors)
  add_library(tsy_pch_libs OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_stub.cpp)
  target_link_libraries(tsy_pch_libs PRIVATE nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog)
  target_include_directories(tsy_pch_libs SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_precompile_headers(tsy_pch_libs PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch_libs.h)
  tsy_warnings(tsy_pch_libs)
  # Programs compile as position-independent executables; a header compiled with -fPIC
  # would be refused by them.
  add_library(tsy_pch_programs OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_stub.cpp)
  target_link_libraries(tsy_pch_programs PRIVATE nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog)
  target_include_directories(tsy_pch_programs SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_precompile_headers(tsy_pch_programs PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch_libs.h)
  set_target_properties(tsy_pch_programs PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(tsy_pch_programs PRIVATE -fPIE)
  tsy_warnings(tsy_pch_programs)
  if(TESSALY_BUILD_TESTS)
    add_library(tsy_pch_tests OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_stub.cpp)
    target_link_libraries(tsy_pch_tests PRIVATE nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog
      GTest::gtest GTest::gmock)
    target_include_directories(tsy_pch_tests SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
    target_precompile_headers(tsy_pch_tests PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch_tests.h)
    set_target_properties(tsy_pch_tests PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(tsy_pch_tests PRIVATE -fPIE)
    tsy_warnings(tsy_pch_tests)
    tsy_test_options(tsy_pch_tests)
  endif()
endfunction()

# tsy_pch(TARGET [TESTS|PROGRAM]): the target reuses the library precompiled headers, the
# programs' ones, or the test binaries' ones (which carry the test framework too). It must
# see the OpenCV, JSON, fmt and spdlog headers, as every target linking tsy_base does.
function(tsy_pch target)
  if(NOT TESSALY_PCH)
    return()
  endif()
  if(ARGN STREQUAL "TESTS")
    target_precompile_headers(${target} REUSE_FROM tsy_pch_tests)
  elseif(ARGN STREQUAL "PROGRAM")
    target_precompile_headers(${target} REUSE_FROM tsy_pch_programs)
  else()
    target_precompile_headers(${target} REUSE_FROM tsy_pch_libs)
  endif()
endfunction()

# tsy_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [NO_PCH])
# One shared library per deliverable; headers are included as "<folder>/<file>.h"
# relative to the repository root. NO_PCH for a library that does not see the heavy
# headers (the paths contract).
function(tsy_library name)
  cmake_parse_arguments(ARG "NO_PCH" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  tsy_warnings(${name})
  if(NOT ARG_NO_PCH)
    tsy_pch(${name})
  endif()
endfunction()

# Test code is built for compile speed: the code under test keeps its optimisation, the
# tests' own code (and the test framework's templates) is not optimised, and with
# TESSALY_UNITY_TESTS the sources of one test binary are compiled a few at a time as one
# unit, so the heavy templates they share are instantiated once per unit, not once per file.
function(tsy_test_options target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# tsy_test(NAME SOURCES ... LIBS ... [TIMEOUT SECONDS]): one GoogleTest binary, registered
# with CTest. TIMEOUT is for binaries whose whole-job tests run the application and its
# servers on HD clips several times over: on a loaded machine running the suite in parallel
# they can take several times what they take alone, past the suite's default bound.
# Unity rule for test files: a test file is compiled together with its neighbours, so
# everything it declares for itself (helpers, fixtures, constants, aliases, using lines,
# and its TESTs) lives in one namespace named for the file (`namespace foo_test {` ...
# `}  // namespace foo_test` in foo_test.cpp), never at file scope or in a bare unnamed
# namespace, and it defines no macro it does not #undef; a file that still cannot share a
# unit is marked SKIP_UNITY_BUILD_INCLUSION with the reason beside it.
function(tsy_test name)
  if(NOT TESSALY_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  set(properties ENVIRONMENT "TSY_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(ARG_TIMEOUT)
    list(APPEND properties TIMEOUT ${ARG_TIMEOUT})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # The bound the binary's tests run to (TSY_TEST_BOUND_SECONDS), so that their guards
  # against a hung command sit under it: the suite's own (scripts/test: 300 s, 900 s for an
  # instrumented build) unless the binary has one of its own.
  if(ARG_TIMEOUT)
    set(bound ${ARG_TIMEOUT})
  elseif(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    set(bound 900)
  else()
    set(bound 300)
  endif()
  target_compile_definitions(${name} PRIVATE TSY_TEST_BOUND_SECONDS=${bound})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  tsy_warnings(${name})
  tsy_test_options(${name})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${TESSALY_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE 8)
  tsy_pch(${name} TESTS)
  # The tests are listed as the suite starts: an instrumented binary on a loaded machine
  # took past the listing's default five seconds, and the whole suite stopped there.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 PROPERTIES ${properties})
endfunction()
