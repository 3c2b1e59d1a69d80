# Shared helpers for the component CMakeLists.txt files.

# GoogleTest only for a build with tests: a packager's BUILD_TESTING=OFF build needs nothing
# beyond what the programs link.
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# The one version of both programs is project()'s; the code reads it from a generated header,
# <torvanel/version.hpp>.
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.hpp.in
               ${PROJECT_BINARY_DIR}/generated/torvanel/version.hpp @ONLY)
add_library(tv_version INTERFACE)
target_include_directories(tv_version INTERFACE ${PROJECT_BINARY_DIR}/generated)

# torvanel_program(<target> DESCRIPTION <text>)
# One of the two shipped programs: installed into the binary folder and, built for Windows,
# given a version resource and an application manifest.
function(torvanel_program target)
  cmake_parse_arguments(P "" "DESCRIPTION" "" ${ARGN})
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT WIN32)
    return()
  endif()
  set(TV_PROGRAM ${target})
  set(TV_DESCRIPTION "${P_DESCRIPTION}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  set(TV_MANIFEST ${out}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.manifest.in ${TV_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.rc.in ${out}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${out}/${target}.rc)
  # windres sees no change in the manifest it embeds unless told about it.
  set_source_files_properties(${out}/${target}.rc PROPERTIES OBJECT_DEPENDS ${TV_MANIFEST})
endfunction()

# torvanel_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <label>] [RESOURCE_LOCK <name>])
# A GoogleTest binary whose cases become individual CTest tests.
function(torvanel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(props)
    list(PREPEND props PROPERTIES)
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
