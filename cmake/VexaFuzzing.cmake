# Fuzz targets of the parsers of outside input.
#
# vexa_add_fuzz_target(NAME <name> SOURCES <src>... [LIBS <lib>...] [INCLUDES <dir>...])
#
# Each target defines LLVMFuzzerTestOneInput and keeps its seed corpus, and
# every input that once crashed it, in corpus/<name> beside its sources.
#  - The normal build links the target with a plain driver that replays that
#    whole folder, registered with CTest under the label `fuzz-corpus`, so the
#    inputs stay guarded without a fuzzer.
#  - With VEXA_FUZZ=ON (clang only; see scripts/fuzz) the target is linked with
#    libFuzzer into build/fuzz/<name>, and everything is compiled with its
#    coverage and with AddressSanitizer and UndefinedBehaviorSanitizer.

option(VEXA_FUZZ "Build the libFuzzer targets (clang)" OFF)

if(VEXA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VEXA_FUZZ needs clang (scripts/fuzz configures it)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The replay driver and the input reader the targets share; the temporary
# folder comes from the tests' helpers (vexa_testing).
set(VEXA_FUZZ_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR}/../fuzz)
set(VEXA_FUZZ_REPLAY_MAIN ${VEXA_FUZZ_SUPPORT_DIR}/replay_main.cpp)

# scripts/fuzz reads the targets and their corpus folders from this list.
set(VEXA_FUZZ_TARGET_LIST ${CMAKE_BINARY_DIR}/fuzz-targets.txt)
file(WRITE ${VEXA_FUZZ_TARGET_LIST} "")

function(vexa_add_fuzz_target)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS;INCLUDES" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${ARG_NAME})
  if(VEXA_FUZZ)
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  elseif(VEXA_BUILD_TESTS)
    add_executable(${ARG_NAME} ${ARG_SOURCES} ${VEXA_FUZZ_REPLAY_MAIN})
    set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${ARG_NAME}_corpus COMMAND ${ARG_NAME} ${corpus})
    set_tests_properties(${ARG_NAME}_corpus PROPERTIES LABELS fuzz-corpus TIMEOUT 300)
  else()
    return()
  endif()
  vexa_target_warnings(${ARG_NAME})
  target_include_directories(${ARG_NAME} PRIVATE ${VEXA_FUZZ_SUPPORT_DIR} ${ARG_INCLUDES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} vexa_testing Threads::Threads)
  file(APPEND ${VEXA_FUZZ_TARGET_LIST} "${ARG_NAME} ${corpus}\n")
endfunction()
