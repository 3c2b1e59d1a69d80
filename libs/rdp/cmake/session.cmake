# Tests of the active session stage: fast-path and slow-path output, input, shutdown.
if(BUILD_TESTING)
  set(session_test_libs tv_rdp tv_errors_testing)
  set(session_test_sources ${CMAKE_CURRENT_LIST_DIR}/../tests/session/session_test.cpp)
  if(TV_CODEC_ORACLE)
    list(APPEND session_test_sources ${CMAKE_CURRENT_LIST_DIR}/../tests/session/remotefx_surface_test.cpp)
    list(APPEND session_test_libs tv_rdp_codec_oracle)
  endif()
  torvanel_test(rdp_session_tests SOURCES ${session_test_sources} LIBS ${session_test_libs})
  target_include_directories(rdp_session_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
endif()

# Against FreeRDP's shadow server on Xvfb, started and stopped by the test itself.
if(BUILD_TESTING)
  torvanel_test(rdp_session_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/session/image_e2e.cpp
    LIBS tv_rdp_io tv_test_support LABELS e2e)
  target_include_directories(rdp_session_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests
    ${CMAKE_CURRENT_LIST_DIR}/../src)
  target_compile_definitions(rdp_session_e2e PRIVATE
    E2E_SERVERS_DIR="${PROJECT_SOURCE_DIR}/tests/e2e/servers")
endif()
