# Project-wide compile settings and the helper every component uses.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

add_library(orvesta_warnings INTERFACE)
target_compile_options(orvesta_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

# Mail server fixtures (tests/fixtures): real Dovecot and SMTP servers on
# loopback, started by the CTest fixtures "dovecot" and "smtp" (which need
# "ca"). They write their env files (dovecot.env, smtp.env) into this fixed
# directory of the build tree; tests find it through ORVESTA_FIXTURES and
# trust the test CA through SSL_CERT_FILE.
set(ORVESTA_FIXTURE_DIR "${CMAKE_BINARY_DIR}/fixtures")
set(ORVESTA_MAIL_SERVER_FIXTURES dovecot smtp)
set(ORVESTA_MAIL_SERVER_ENVIRONMENT
  "ORVESTA_FIXTURES=${ORVESTA_FIXTURE_DIR}"
  "SSL_CERT_FILE=${ORVESTA_FIXTURE_DIR}/ca.pem")

# orvesta_build_paths(<target> <name> <path> [<name> <path>]...)
#
# Gives <target> the constants orvesta::buildpaths::<name> (declared in
# "testutil/build_paths.h") holding paths of this build tree; generator
# expressions are allowed. They are compiled in a small file of their own,
# so no other object of the target depends on where the tree is and ccache
# reuses those objects from a clone in another directory.
function(orvesta_build_paths target)
  set(content "// generated: paths of this build tree\nnamespace orvesta::buildpaths {\n")
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest name value)
    string(APPEND content "extern const char ${name}[];\nconst char ${name}[] = \"${value}\";\n")
  endwhile()
  string(APPEND content "}  // namespace orvesta::buildpaths\n")
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_build_paths.cpp")
  file(GENERATE OUTPUT "${file}" CONTENT "${content}")
  target_sources(${target} PRIVATE "${file}")
endfunction()

# Helpers shared by the unit tests of every component: "testutil/files.h".
add_library(orvesta_testutil INTERFACE)
target_include_directories(orvesta_testutil INTERFACE "${PROJECT_SOURCE_DIR}/tests/include")

# The fixtures from C++ tests: "fixtures/mail_servers.h".
add_library(orvesta_test_fixtures STATIC)
target_include_directories(orvesta_test_fixtures PUBLIC "${PROJECT_SOURCE_DIR}/tests/fixtures/include")
target_link_libraries(orvesta_test_fixtures PUBLIC orvesta_testutil)
orvesta_build_paths(orvesta_test_fixtures kFixtureDir "${ORVESTA_FIXTURE_DIR}")

# orvesta_uses_mail_servers(<test>...)
#
# For tests added with add_test: CTest starts the mail servers before them
# and stops them after the last one; the tests get ORVESTA_FIXTURES and
# SSL_CERT_FILE.
function(orvesta_uses_mail_servers)
  set_property(TEST ${ARGN} APPEND PROPERTY FIXTURES_REQUIRED ${ORVESTA_MAIL_SERVER_FIXTURES})
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT ${ORVESTA_MAIL_SERVER_ENVIRONMENT})
endfunction()

# orvesta_unity(<target> <batch size>)
#
# Compiles the target's C++ sources in batches: one generated file a batch
# includes them in order, so the headers they share are parsed once. The
# batch files name each source by its path relative to the batch file, so they
# read the same in every clone and ccache reuses their objects from a build in
# another directory (CMake's own unity files name them by absolute path).
# Sources in the build tree and generator expressions stay as they are.
function(orvesta_unity target size)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches")
  set(kept "")
  set(batches "")
  set(content "")
  set(count 0)
  set(index 0)
  foreach(src IN LISTS sources)
    set(path "${src}")
    if(NOT IS_ABSOLUTE "${path}" AND NOT path MATCHES "^\\$<")
      set(path "${source_dir}/${path}")
    endif()
    string(FIND "${path}" "${CMAKE_BINARY_DIR}/" in_build)
    if(NOT path MATCHES "\\.(cpp|cc)$" OR NOT in_build EQUAL -1)
      list(APPEND kept "${src}")
      continue()
    endif()
    file(RELATIVE_PATH rel "${dir}" "${path}")
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL size)
      file(GENERATE OUTPUT "${dir}/batch_${index}.cpp" CONTENT "/* generated */\n${content}")
      list(APPEND batches "${dir}/batch_${index}.cpp")
      math(EXPR index "${index} + 1")
      set(content "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    file(GENERATE OUTPUT "${dir}/batch_${index}.cpp" CONTENT "/* generated */\n${content}")
    list(APPEND batches "${dir}/batch_${index}.cpp")
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
endfunction()

# orvesta_gtest(<target> [LABELS <labels>...] [MAIL_SERVERS] [NOT_DISCOVERED <suites>...])
#
# Registers every GoogleTest case of <target> with CTest, except those of the
# NOT_DISCOVERED suites: cases that only run inside a wrapper test of their
# own (a private session bus) or as another test's child process, which as
# discovered copies would only skip themselves. The properties are
# set by a small include file that runs after the discovered tests are
# defined, because gtest_discover_tests(PROPERTIES) splits list values (two
# labels, two fixtures, two environment entries).
function(orvesta_gtest target)
  cmake_parse_arguments(ARG "MAIL_SERVERS" "" "LABELS;NOT_DISCOVERED" ${ARGN})
  set(filter "")
  if(ARG_NOT_DISCOVERED)
    list(TRANSFORM ARG_NOT_DISCOVERED APPEND ".*")
    list(JOIN ARG_NOT_DISCOVERED ":" suites)
    set(filter TEST_FILTER "-${suites}")
  endif()
  if(ORVESTA_UNITY_TESTS GREATER 0)
    orvesta_unity(${target} ${ORVESTA_UNITY_TESTS})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${filter})
  set(props "")
  if(ARG_LABELS)
    string(APPEND props " LABELS [==[${ARG_LABELS}]==]")
  endif()
  if(ARG_MAIL_SERVERS)
    string(APPEND props " FIXTURES_REQUIRED [==[${ORVESTA_MAIL_SERVER_FIXTURES}]==]"
                        " ENVIRONMENT [==[${ORVESTA_MAIL_SERVER_ENVIRONMENT}]==]")
    target_link_libraries(${target} PRIVATE orvesta_test_fixtures)
  endif()
  if(props)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
    file(WRITE "${script}"
      "if(DEFINED ${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES${props})\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

# orvesta_component(<name> [DEPS <targets>...] [TEST_DEPS <targets>...]
#                   [TEST_LABELS <labels>...] [MAIL_SERVERS]
#                   [NOT_DISCOVERED <suites>...])
#
# Builds the static library orvesta_<name> from every *.cpp in the current
# directory that is not a *_test.cpp, with src/ on the include path, so code
# includes "base/error.h", "store/store.h" and so on. Every *_test.cpp goes
# into one test program, orvesta_<name>_test, whose tests carry the label
# <name> (plus TEST_LABELS). With MAIL_SERVERS the tests run against the
# Dovecot and SMTP test servers (see orvesta_gtest and tests/fixtures).
# NOT_DISCOVERED: see orvesta_gtest.
function(orvesta_component name)
  cmake_parse_arguments(ARG "MAIL_SERVERS" "" "DEPS;TEST_DEPS;TEST_LABELS;NOT_DISCOVERED" ${ARGN})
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
    # CTest starts the program once per test case. Under AddressSanitizer a
    # position-independent test program spends much of each start applying
    # the relocations of its instrumented data (a third of the start of the
    # engine's); linked at a fixed address it has none to apply.
    if(CMAKE_CXX_FLAGS MATCHES "sanitize=address")
      target_link_options(${target}_test PRIVATE -no-pie)
    endif()
    target_link_libraries(${target}_test PRIVATE
      ${target} ${ARG_TEST_DEPS} orvesta_testutil GTest::gtest_main GTest::gmock orvesta_warnings)
    set(mail_servers "")
    if(ARG_MAIL_SERVERS)
      set(mail_servers MAIL_SERVERS)
    endif()
    set(not_discovered "")
    if(ARG_NOT_DISCOVERED)
      set(not_discovered NOT_DISCOVERED ${ARG_NOT_DISCOVERED})
    endif()
    orvesta_gtest(${target}_test LABELS ${name} ${ARG_TEST_LABELS} ${mail_servers} ${not_discovered})
  endif()

  if(ORVESTA_BUILD_TESTS AND fuzz_sources)
    orvesta_fuzz_targets(${name} ${target} ${fuzz_sources})
  endif()
endfunction()

# Fuzz targets: <what>_fuzz.cpp defines LLVMFuzzerTestOneInput and becomes the
# program orvesta_<name>_<what>_fuzz, linked with tools/fuzz/driver.cpp. The
# CTest test fuzz.<name>_<what> replays tests/fuzz/<name>_<what>/ and then
# mutates it for ORVESTA_FUZZ_SHORT_SECONDS seconds, or
# ORVESTA_FUZZ_FULL_SECONDS when ctest runs with ORVESTA_FULL=1 in its
# environment. With ORVESTA_FUZZ_COVERAGE the component's own code is built
# with basic-block coverage hooks that steer the mutations.
set(ORVESTA_FUZZ_SHORT_SECONDS 4 CACHE STRING "How long each fuzz test mutates its corpus")
set(ORVESTA_FUZZ_FULL_SECONDS 20 CACHE STRING "How long each fuzz test mutates its corpus with ORVESTA_FULL=1")
# The single setting of older build trees.
unset(ORVESTA_FUZZ_SECONDS CACHE)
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
      COMMAND ${exe} --seconds=${ORVESTA_FUZZ_SHORT_SECONDS} --full-seconds=${ORVESTA_FUZZ_FULL_SECONDS}
              --max-len=65536 "${corpus}")
    set_tests_properties(fuzz.${name}_${what} PROPERTIES
      LABELS "fuzz;${name}"
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      TIMEOUT 900)
  endforeach()
endfunction()
