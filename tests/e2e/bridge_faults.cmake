# The bridge against misbehaving hosts and clients: huge, slow and broken replies, long request
# streams, a client that stops reading.
if(BUILD_TESTING AND TARGET torvanel-mcp-bridge)
  torvanel_test(bridge_faults SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_faults.cpp
                LIBS tv_test_support LABELS e2e)
  target_include_directories(bridge_faults PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(bridge_faults PRIVATE
    BRIDGE_BINARY="$<TARGET_FILE:torvanel-mcp-bridge>")
  add_dependencies(bridge_faults torvanel-mcp-bridge)
endif()
