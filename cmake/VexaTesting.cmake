# vexa_add_test(NAME <exe> LABELS <label>... SOURCES <src>... [LIBS <lib>...]
#               [TEST_PREFIX <prefix>] [THREADS])
#
# Builds one GoogleTest executable into build/tests, linked with the helpers
# the suites share (testing/), and registers its tests with CTest, labelled by
# subsystem so that `ctest -L proxy` runs one suite.
# TEST_PREFIX keeps the CTest names apart when two executables share tests.
# THREADS marks a suite that exercises threads: a ThreadSanitizer build
# (VEXA_SANITIZE=thread) builds and registers those suites only, so that its
# run stays short. Callers check `if(TARGET <exe>)` before adding to a suite.
function(vexa_add_test)
  cmake_parse_arguments(ARG "THREADS" "NAME;TIMEOUT;TEST_PREFIX" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT VEXA_BUILD_TESTS)
    return()
  endif()
  if(VEXA_SANITIZER STREQUAL "thread" AND NOT ARG_THREADS)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  vexa_target_warnings(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} vexa_testing GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(properties LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${ARG_TEST_PREFIX}"
    PROPERTIES ${properties})
endfunction()

# The independent protobuf peer of the tests: Debian's own interpreter, whose
# python3-protobuf and python3-zmq are the packaged ones (a python3 earlier on
# PATH may lack them).
find_program(VEXA_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)

# vexa_glob_sources(<var> <dir>... [EXCLUDE <regex>])
# The C++ sources under the given folders, found again whenever one is added.
function(vexa_glob_sources var)
  cmake_parse_arguments(ARG "" "EXCLUDE" "" ${ARGN})
  set(patterns "")
  foreach(dir IN LISTS ARG_UNPARSED_ARGUMENTS)
    list(APPEND patterns ${dir}/*.cpp)
  endforeach()
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${patterns})
  if(ARG_EXCLUDE)
    list(FILTER found EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  list(SORT found)
  set(${var} ${found} PARENT_SCOPE)
endfunction()
