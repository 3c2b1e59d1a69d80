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

if(BUILD_TESTING AND NOT WIN32)
  # Against real KDCs on loopback (MIT's, and Samba's AD domain controller), carried by the
  # worker's KDC client, with MIT's GSSAPI as the acceptor and MIT's krb5 making a KRB-ERROR:
  # MIT is a test peer here, never part of the library.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MIT_GSSAPI_PEER REQUIRED IMPORTED_TARGET krb5-gssapi)
  pkg_check_modules(MIT_KRB5_PEER REQUIRED IMPORTED_TARGET krb5)
  foreach(t kerberos_kdc krb_kdc)
    torvanel_test(${t}_tests
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/${t}_test.cpp
      LIBS tv_auth tv_errors_testing tv_worker PkgConfig::MIT_GSSAPI_PEER PkgConfig::MIT_KRB5_PEER
      LABELS e2e)
  endforeach()
  torvanel_test(krb_samba_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/krb_samba_test.cpp
    LIBS tv_auth tv_errors_testing tv_worker
    LABELS e2e)
  foreach(t kerberos_kdc_tests krb_kdc_tests krb_samba_tests)
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
    target_compile_definitions(${t} PRIVATE
      KDC_SCRIPT="${CMAKE_SOURCE_DIR}/tests/e2e/servers/kdc.sh"
      SAMBA_DC_SCRIPT="${CMAKE_SOURCE_DIR}/tests/e2e/servers/samba-dc.sh")
  endforeach()
endif()
