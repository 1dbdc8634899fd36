# Project-wide compile settings and the helper every component uses.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

add_library(orvesta_warnings INTERFACE)
target_compile_options(orvesta_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

# orvesta_component(<name> [DEPS <targets>...] [TEST_DEPS <targets>...]
#                   [TEST_LABELS <labels>...])
#
# Builds the static library orvesta_<name> from every *.cpp in the current
# directory that is not a *_test.cpp, with src/ on the include path, so code
# includes "base/error.h", "store/store.h" and so on. Every *_test.cpp goes
# into one test program, orvesta_<name>_test, whose tests carry the label
# <name> (plus TEST_LABELS).
function(orvesta_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(lib_sources "")
  set(test_sources "")
  set(fuzz_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
    elseif(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources "${src}")
    else()
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()

  set(target orvesta_${name})
  add_library(${target} STATIC ${lib_sources})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE orvesta_warnings)

  if(ORVESTA_BUILD_TESTS AND test_sources)
    add_executable(${target}_test ${test_sources})
    target_link_libraries(${target}_test PRIVATE
      ${target} ${ARG_TEST_DEPS} GTest::gtest_main GTest::gmock orvesta_warnings)
    gtest_discover_tests(${target}_test
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${name};${ARG_TEST_LABELS}")
  endif()

  if(ORVESTA_BUILD_TESTS AND fuzz_sources)
    orvesta_fuzz_targets(${name} ${target} ${fuzz_sources})
  endif()
endfunction()

# Fuzz targets: <what>_fuzz.cpp defines LLVMFuzzerTestOneInput and becomes the
# program orvesta_<name>_<what>_fuzz, linked with tools/fuzz/driver.cpp. The
# CTest test fuzz.<name>_<what> replays tests/fuzz/<name>_<what>/ and then
# mutates it for ORVESTA_FUZZ_SECONDS seconds. With ORVESTA_FUZZ_COVERAGE the
# component's own code is built with basic-block coverage hooks that steer the
# mutations.
set(ORVESTA_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz test mutates its corpus")
option(ORVESTA_FUZZ_COVERAGE "Build components that have fuzz targets with coverage hooks" OFF)

function(orvesta_fuzz_targets name lib)
  if(ORVESTA_FUZZ_COVERAGE)
    target_compile_options(${lib} PRIVATE -fsanitize-coverage=trace-pc)
  endif()
  foreach(src IN LISTS ARGN)
    get_filename_component(stem "${src}" NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" what "${stem}")
    set(exe orvesta_${name}_${what}_fuzz)
    add_executable(${exe} "${src}" "${PROJECT_SOURCE_DIR}/tools/fuzz/driver.cpp")
    target_link_libraries(${exe} PRIVATE ${lib} orvesta_warnings)
    set(corpus "${PROJECT_SOURCE_DIR}/tests/fuzz/${name}_${what}")
    add_test(NAME fuzz.${name}_${what}
      COMMAND ${exe} --seconds=${ORVESTA_FUZZ_SECONDS} --max-len=65536 "${corpus}")
    set_tests_properties(fuzz.${name}_${what} PROPERTIES
      LABELS "fuzz;${name}"
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      TIMEOUT 900)
  endforeach()
endfunction()
