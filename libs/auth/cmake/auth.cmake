# CredSSP, SPNEGO, NTLM and the DER helpers: unit tests.
if(BUILD_TESTING)
  torvanel_test(auth_core_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/../tests/der_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../tests/ntlm_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../tests/credssp_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../tests/spnego_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../tests/logon_name_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../tests/mechanism_choice_test.cpp
    LIBS tv_auth tv_errors_testing)
  target_include_directories(auth_core_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
endif()

if(BUILD_TESTING)
  # Against FreeRDP's shadow server on its own Xvfb display (both started by the test).
  torvanel_test(auth_credssp_e2e_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/credssp_e2e_test.cpp
    LIBS tv_auth tv_errors_testing OpenSSL::SSL tv_test_support
    LABELS e2e)
endif()

if(BUILD_TESTING)
  # The stack's CredSSP step, over a stream whose far end is a CredSSP server in the test.
  torvanel_test(auth_credssp_step_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/credssp_step_test.cpp
    LIBS tv_rdp_io tv_auth tv_errors_testing)
endif()
