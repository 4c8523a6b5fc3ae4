# Builds the fuzz targets with clang in their own build tree (build/fuzz) and lets CTest replay each target's
# seed corpus: every seed must run clean under AddressSanitizer and UndefinedBehaviorSanitizer. Without clang,
# libFuzzer's runtime or lld the targets are left out.
find_program(FUZZ_CLANG NAMES clang-14 clang)
find_program(FUZZ_CLANGXX NAMES clang++-14 clang++)
find_program(FUZZ_LLD NAMES ld.lld)
if(FUZZ_CLANG)
  execute_process(COMMAND ${FUZZ_CLANG} -print-resource-dir OUTPUT_VARIABLE fuzz_resource_dir
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT FUZZ_CLANG OR NOT FUZZ_CLANGXX OR NOT FUZZ_LLD
   OR NOT EXISTS "${fuzz_resource_dir}/lib/linux/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a")
  message(STATUS "fuzz targets: clang, lld or libFuzzer missing; left out")
  return()
endif()

include(ExternalProject)
set(fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
set(fuzz_bin ${PROJECT_BINARY_DIR}/fuzz)
set(fuzz_launcher)
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(fuzz_launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
                    -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER})
endif()
# Two compile jobs at most: the sanitized builds of the Asio and JSON headers are heavy, and the main build
# runs beside it.
ExternalProject_Add(console_fuzz
  SOURCE_DIR ${fuzz_dir}
  BINARY_DIR ${fuzz_bin}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DCMAKE_C_COMPILER=${FUZZ_CLANG} -DCMAKE_CXX_COMPILER=${FUZZ_CLANGXX}
             -DCMAKE_BUILD_TYPE=RelWithDebInfo ${fuzz_launcher}
             -DVORNALE_WARNINGS_AS_ERRORS=${VORNALE_WARNINGS_AS_ERRORS}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${fuzz_bin} -j 2
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)

include(${fuzz_dir}/targets.cmake)
foreach(entry IN LISTS FUZZ_TARGETS)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  add_test(NAME fuzz_replay_${name}
           COMMAND ${fuzz_bin}/fuzz_${name} -runs=0 -rss_limit_mb=2048 -timeout=10 ${fuzz_dir}/corpus/${name})
  set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endforeach()
