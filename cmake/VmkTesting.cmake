# Test helpers shared by every module.
#
#   vmk_gtest(NAME name SOURCES a.cpp ... [LIBS lib ...] [ENV VAR=value ...])
#       A GoogleTest binary whose cases are registered with CTest one by one (listed when
#       the binary is built).
#   vmk_fuzz(NAME name SOURCES a.cpp ... [LIBS lib ...] [CORPUS dir])
#       A libFuzzer target (fuzz builds only), run by CTest for VMK_FUZZ_SECONDS.
#   vmk_sanitizer_preload(VAR)
#       In VAR, the sanitizers' runtimes ("a.so:b.so") for an outside program (python3) that
#       loads our instrumented libraries; empty in builds without them.
include(GoogleTest)
find_package(GTest REQUIRED)

set(VMK_FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzz target runs under CTest")

function(vmk_gtest)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;ENV" ${ARGN})
  if(VMK_FUZZ)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The environment is set by running each test through env(1): a list of VAR=value
  # entries does not survive the test property, and a wrapper such as dbus-run-session
  # (CMAKE_CROSSCOMPILING_EMULATOR around the call) still comes after it.
  if(T_ENV)
    set(emulator env ${T_ENV})
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      list(APPEND emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
    endif()
    set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

function(vmk_fuzz)
  cmake_parse_arguments(T "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT VMK_FUZZ)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
  target_link_options(${T_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set(seeds "")
  if(T_CORPUS)
    set(seeds ${T_CORPUS})
  endif()
  add_test(NAME ${T_NAME}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-fuzzer $<TARGET_FILE:${T_NAME}> ${VMK_FUZZ_SECONDS} ${seeds})
  set_tests_properties(${T_NAME} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

function(vmk_sanitizer_preload var)
  set(preload "")
  if(VMK_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so OUTPUT_VARIABLE asan_lib
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so OUTPUT_VARIABLE ubsan_lib
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(preload "${asan_lib}:${ubsan_lib}")
  endif()
  set(${var} "${preload}" PARENT_SCOPE)
endfunction()
