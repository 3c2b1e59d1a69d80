# Kerberos of the library's own and KDC discovery: their tests.

if(BUILD_TESTING)
  # Crypto with the RFCs' test vectors, messages and the configuration parser, on every
  # platform (the Windows build runs them under Wine).
  torvanel_test(krb_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/../tests/krb_crypto_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../tests/krb_messages_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../tests/krb_config_test.cpp
    LIBS tv_auth tv_errors_testing OpenSSL::Crypto)
  target_include_directories(krb_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
endif()

if(BUILD_TESTING)
  # Discovery's order over sources of the test's own, the mechanism's requests, and the RFC 4121
  # tokens checked against each other; no KDC, so the Windows build runs them under Wine too.
  torvanel_test(kerberos_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/kerberos_test.cpp
    LIBS tv_auth tv_errors_testing)
  target_include_directories(kerberos_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
endif()
