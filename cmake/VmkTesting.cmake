# Test helpers shared by every module.
#
#   vmk_gtest(NAME name SOURCES a.cpp ... [LIBS lib ...] [ENV VAR=value ...] [INNER filter])
#       A GoogleTest binary whose cases are registered with CTest one by one (listed when
#       the binary is built), each labelled with the binary's name. INNER (a GoogleTest
#       filter, "Suite.*:*Inside") names the cases that only run inside another case of the
#       binary (in a session, a namespace or as another person): they are not registered.
#   vmk_fuzz(NAME name SOURCES a.cpp ... [LIBS lib ...] [CORPUS dir])
#       A libFuzzer target (fuzz builds only), run by CTest for VMK_FUZZ_SECONDS.
#   vmk_sanitizer_preload(VAR)
#       In VAR, the sanitizers' runtimes ("a.so:b.so") for an outside program (python3) that
#       loads our instrumented libraries; empty in builds without them.
include(GoogleTest)
find_package(GTest REQUIRED)

set(VMK_FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzz target runs under CTest")
# Off by default: loading the header cost about what parsing it saves, and in optimized
# trees GCC 12 inlines differently behind it and reports false out-of-bounds warnings in
# std::string.
option(VMK_TEST_PCH "Compile the tests with one shared precompiled GoogleTest header" OFF)

# Every fuzz target, for a build of the fuzz tree that makes only them and what they need.
if(VMK_FUZZ AND NOT TARGET fuzz_targets)
  add_custom_target(fuzz_targets)
endif()

# The GoogleTest and GoogleMock headers take seconds to parse in each test source; they
# are parsed once, in this program of their own, and every test reuses the result. The
# compiler accepts it only under the same code model: an executable built -fPIC, as every
# test is (the Qt libraries ask for -fPIC in the tests that use them).
function(vmk_test_pch_target)
  if(TARGET vmk_test_pch)
    return()
  endif()
  set(main ${PROJECT_BINARY_DIR}/vmk_test_pch_main.cpp)
  file(CONFIGURE OUTPUT ${main} CONTENT "int main() { return 0; }\n")
  add_executable(vmk_test_pch ${main})
  target_link_libraries(vmk_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_compile_options(vmk_test_pch PRIVATE -fPIC)
  target_precompile_headers(vmk_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  set_target_properties(vmk_test_pch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/pch)
endfunction()

function(vmk_gtest)
  cmake_parse_arguments(T "" "NAME;INNER" "SOURCES;LIBS;ENV" ${ARGN})
  if(VMK_FUZZ)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The wrappers a test runs a program under: a session bus with only the test's own service
  # folders, an X server of its own.
  target_compile_definitions(${T_NAME} PRIVATE VMK_ON_OWN_BUS="${VMK_ON_OWN_BUS}" VMK_ON_X_SERVER="${VMK_ON_X_SERVER}")
  # In a batched tree a test's sources share one unit, so a test source's file-local names
  # must differ from its batch-mates' and it must not count on a using-directive of its own
  # being the only one in sight. GCC's warning about test classes deriving from a file-local
  # fixture only says that the fixture sits in an included file, as every batched source does.
  target_compile_options(${T_NAME} PRIVATE -Wno-subobject-linkage)
  if(VMK_TEST_PCH)
    vmk_test_pch_target()
    target_compile_options(${T_NAME} PRIVATE -fPIC)
    target_precompile_headers(${T_NAME} REUSE_FROM vmk_test_pch)
  endif()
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
  # Each case has a time limit also when ctest is run without one, and is labelled with its
  # program too (ctest -L '^format_tests$'): set once discovery has listed the cases, since a
  # list does not pass through the discovery's properties.
  set(filter "")
  if(T_INNER)
    set(filter TEST_FILTER "-${T_INNER}")
  endif()
  gtest_discover_tests(${T_NAME}
    ${filter}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit TIMEOUT 600
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set(labels ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${labels} "foreach(case IN LISTS ${T_NAME}_TESTS)\n"
                       "  set_tests_properties(\"\${case}\" PROPERTIES LABELS \"unit;${T_NAME}\")\n"
                       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels})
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
  add_dependencies(fuzz_targets ${T_NAME})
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
