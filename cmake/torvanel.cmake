# Shared helpers for the component CMakeLists.txt files.

find_package(GTest REQUIRED)
include(GoogleTest)

# torvanel_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# A GoogleTest binary whose cases become individual CTest tests.
function(torvanel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(props "")
  if(T_LABELS)
    set(props PROPERTIES LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${props})
endfunction()

# torvanel_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# A libFuzzer target; only built when TORVANEL_FUZZ is on (clang).
function(torvanel_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TORVANEL_FUZZ)
    return()
  endif()
  add_executable(fuzz_${name} ${F_SOURCES})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
endfunction()
