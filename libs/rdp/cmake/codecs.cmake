# Tests and the FreeRDP oracle of the bitmap codecs. FreeRDP's encoders make the bitstreams the
# tests decode; its library is a test and benchmark dependency only, never linked into the
# programs.
# FreeRDP is required wherever the tests run natively; a cross build (Windows) has none for its
# target and goes without the oracle's tests.
set(TV_CODEC_ORACLE OFF)
if((BUILD_TESTING OR TORVANEL_BENCH) AND NOT CMAKE_CROSSCOMPILING)
  set(TV_CODEC_ORACLE ON)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(FREERDP2 REQUIRED IMPORTED_TARGET freerdp2 winpr2)
  add_library(tv_rdp_codec_oracle STATIC ${CMAKE_CURRENT_LIST_DIR}/../tests/codecs/freerdp_oracle.cpp)
  target_include_directories(tv_rdp_codec_oracle PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../tests/codecs)
  target_link_libraries(tv_rdp_codec_oracle PUBLIC PkgConfig::FREERDP2)
  # FreeRDP's headers are not warning-clean under our flags.
  target_compile_options(tv_rdp_codec_oracle PRIVATE -w)
endif()

if(BUILD_TESTING)
  set(codec_test_sources ${CMAKE_CURRENT_LIST_DIR}/../tests/codecs/codecs_test.cpp)
  set(codec_test_libs tv_rdp tv_errors_testing)
  if(TV_CODEC_ORACLE)
    list(APPEND codec_test_sources ${CMAKE_CURRENT_LIST_DIR}/../tests/codecs/oracle_test.cpp)
    list(APPEND codec_test_libs tv_rdp_codec_oracle)
  endif()
  torvanel_test(rdp_codecs_tests SOURCES ${codec_test_sources} LIBS ${codec_test_libs})
  target_include_directories(rdp_codecs_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
endif()

# The decoders' inner loops are written for the vectorizer; -O2's cost model leaves most of
# them scalar. Only in an optimised build: a Debug or sanitizer build keeps the code as written,
# for the debugger and for the sanitizers' reports. The entropy decoder's state is one chain of
# scalar steps, which g++ would move through vector registers (its scalar-to-vector pass) at the
# cost of a transfer each step.
if(NOT TORVANEL_SANITIZE AND NOT TORVANEL_FUZZ)
  set_source_files_properties(
    ${CMAKE_CURRENT_LIST_DIR}/../src/codecs/remotefx_kernels.cpp
    PROPERTIES COMPILE_OPTIONS
      "$<$<CONFIG:Release,RelWithDebInfo>:-O3>;$<$<CXX_COMPILER_ID:GNU>:-mno-stv>")
  set_source_files_properties(
    ${CMAKE_CURRENT_LIST_DIR}/../src/codecs/remotefx.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/codecs/planar.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/codecs/interleaved.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../src/codecs/pixels.cpp
    PROPERTIES COMPILE_OPTIONS "$<$<CONFIG:Release,RelWithDebInfo>:-O3>")
endif()

# RemoteFX tiles are decoded on a pool of threads.
find_package(Threads REQUIRED)
target_link_libraries(tv_rdp PUBLIC Threads::Threads)
