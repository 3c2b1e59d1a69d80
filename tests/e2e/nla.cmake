# Network Level Authentication (CredSSP over NTLM) against FreeRDP's shadow server.
if(BUILD_TESTING AND TARGET tv_rdp_io)
  torvanel_test(nla_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/nla_e2e.cpp LIBS tv_rdp_io LABELS e2e)
  target_include_directories(nla_e2e PRIVATE ${PROJECT_SOURCE_DIR}/libs/rdp/tests)
  target_compile_definitions(nla_e2e PRIVATE
    E2E_SERVERS_DIR="${PROJECT_SOURCE_DIR}/tests/e2e/servers")
endif()
