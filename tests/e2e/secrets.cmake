# Secrets stay secret: the bridge's token and the worker stack's password, each under every
# failure we can provoke, never reach a log line, an answer or an error text.
if(BUILD_TESTING AND TARGET torvanel-mcp-bridge)
  torvanel_test(secrets_bridge SOURCES ${CMAKE_CURRENT_LIST_DIR}/secrets_bridge.cpp
                LIBS tv_test_support LABELS e2e)
  target_include_directories(secrets_bridge PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(secrets_bridge PRIVATE
    BRIDGE_BINARY="$<TARGET_FILE:torvanel-mcp-bridge>")
  add_dependencies(secrets_bridge torvanel-mcp-bridge)
endif()
if(BUILD_TESTING AND TARGET tv_rdp_io)
  torvanel_test(secrets_nla SOURCES ${CMAKE_CURRENT_LIST_DIR}/secrets_nla.cpp
                LIBS tv_rdp_io tv_log tv_test_support tv_errors_testing LABELS e2e)
  target_include_directories(secrets_nla PRIVATE ${PROJECT_SOURCE_DIR}/libs/rdp/tests)
  target_compile_definitions(secrets_nla PRIVATE
    E2E_SERVERS_DIR="${PROJECT_SOURCE_DIR}/tests/e2e/servers")
endif()
if(BUILD_TESTING AND TARGET torvanel-rdp-worker)
  torvanel_python_tests(secrets_worker_test PREFIX e2e.secrets_worker TIMEOUT 180)
endif()
