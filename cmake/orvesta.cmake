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
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
    elseif(src MATCHES "_fuzz\\.cpp$")
      # fuzz targets are built by tools/fuzz, not here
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
endfunction()
