# The connection sequence: PDU families, the sans-I/O connector and the async drivers.
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(tv_rdp PRIVATE OpenSSL::Crypto)
target_link_libraries(tv_rdp_io PUBLIC OpenSSL::SSL OpenSSL::Crypto)

if(BUILD_TESTING)
  file(GLOB RDP_PDU_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../tests/pdu/*_test.cpp)
  if(RDP_PDU_TESTS)
    torvanel_test(rdp_pdu_tests SOURCES ${RDP_PDU_TESTS} LIBS tv_rdp tv_errors_testing OpenSSL::Crypto
                  tv_test_support)
    target_include_directories(rdp_pdu_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src
      ${CMAKE_CURRENT_LIST_DIR}/../tests)
    target_compile_definitions(rdp_pdu_tests PRIVATE
      TV_TEST_VECTORS_DIR="${CMAKE_CURRENT_LIST_DIR}/../tests/pdu/vectors")
  endif()
  file(GLOB RDP_CONNECTOR_TESTS CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_LIST_DIR}/../tests/connector/*_test.cpp)
  if(RDP_CONNECTOR_TESTS)
    torvanel_test(rdp_connector_tests SOURCES ${RDP_CONNECTOR_TESTS} LIBS tv_rdp tv_errors_testing
      OpenSSL::Crypto)
    target_include_directories(rdp_connector_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src
      ${CMAKE_CURRENT_LIST_DIR}/../tests)
  endif()
  file(GLOB RDP_IO_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../tests/io/*_test.cpp)
  if(RDP_IO_TESTS)
    torvanel_test(rdp_io_tests SOURCES ${RDP_IO_TESTS} LIBS tv_rdp_io tv_errors_testing)
    target_include_directories(rdp_io_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests)
  endif()
  file(GLOB RDP_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../tests/io/*_e2e.cpp)
  if(RDP_E2E_TESTS)
    torvanel_test(rdp_connect_e2e SOURCES ${RDP_E2E_TESTS} LIBS tv_rdp_io tv_test_support
                  LABELS e2e)
    target_include_directories(rdp_connect_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests)
    target_compile_definitions(rdp_connect_e2e PRIVATE
      E2E_SERVERS_DIR="${PROJECT_SOURCE_DIR}/tests/e2e/servers")
  endif()
endif()
