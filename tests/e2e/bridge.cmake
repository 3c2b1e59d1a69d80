# The bridge under the official MCP TypeScript SDK client (installed by scripts/setup into
# tests/e2e/node_modules).
if(BUILD_TESTING AND TARGET torvanel-mcp-bridge)
  find_program(NODE_PROGRAM node)
  add_test(NAME e2e.bridge_mcp_sdk
           COMMAND ${NODE_PROGRAM} ${CMAKE_CURRENT_LIST_DIR}/bridge_sdk.mjs
                   $<TARGET_FILE:torvanel-mcp-bridge>)
  set_tests_properties(e2e.bridge_mcp_sdk PROPERTIES LABELS e2e TIMEOUT 60)
endif()
