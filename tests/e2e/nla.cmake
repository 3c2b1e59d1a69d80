# Network Level Authentication (CredSSP) against FreeRDP's shadow server, through the stack and
# through the worker's connect path, with a real MIT KDC for the Kerberos cases.
if(BUILD_TESTING)
  torvanel_test(nla_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/nla_e2e.cpp LIBS tv_rdp_io tv_worker
                tv_test_support tv_errors_testing
                LABELS e2e)
  target_include_directories(nla_e2e PRIVATE ${PROJECT_SOURCE_DIR}/libs/rdp/tests
    ${PROJECT_SOURCE_DIR}/libs/auth/tests ${PROJECT_SOURCE_DIR}/rdp-worker/tests)
  target_compile_definitions(nla_e2e PRIVATE
    E2E_SERVERS_DIR="${PROJECT_SOURCE_DIR}/tests/e2e/servers"
    KDC_SCRIPT="${PROJECT_SOURCE_DIR}/tests/e2e/servers/kdc.sh")
endif()
