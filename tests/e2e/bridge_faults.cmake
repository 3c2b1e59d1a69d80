# The bridge against misbehaving hosts and clients (huge, slow and broken replies, long request
# streams, a client that stops reading), and the check that its token never leaks.
if(BUILD_TESTING AND TARGET torvanel-mcp-bridge)
  foreach(t bridge_faults secrets_bridge)
    torvanel_test(${t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp LABELS e2e)
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_compile_definitions(${t} PRIVATE BRIDGE_BINARY="$<TARGET_FILE:torvanel-mcp-bridge>")
    add_dependencies(${t} torvanel-mcp-bridge)
  endforeach()
endif()
