# The library's Kerberos end to end: its ticket client, its GSS mechanism and CredSSP over it,
# each against real KDCs on loopback.
if(BUILD_TESTING AND NOT WIN32)
  # Against real KDCs on loopback (MIT's, and Samba's AD domain controller), carried by the
  # worker's KDC client, with MIT's GSSAPI as the acceptor and MIT's krb5 making a KRB-ERROR:
  # MIT is a test peer here, never part of the library.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MIT_GSSAPI_PEER REQUIRED IMPORTED_TARGET krb5-gssapi)
  pkg_check_modules(MIT_KRB5_PEER REQUIRED IMPORTED_TARGET krb5)
  foreach(t kerberos_kdc krb_kdc)
    torvanel_test(${t}_tests
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/kerberos/${t}_test.cpp
      LIBS tv_auth tv_errors_testing tv_worker PkgConfig::MIT_GSSAPI_PEER PkgConfig::MIT_KRB5_PEER
      LABELS e2e)
  endforeach()
  torvanel_test(krb_samba_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kerberos/krb_samba_test.cpp
    LIBS tv_auth tv_errors_testing tv_worker
    LABELS e2e)
  foreach(t kerberos_kdc_tests krb_kdc_tests krb_samba_tests)
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/libs/auth/src
                                             ${PROJECT_SOURCE_DIR}/libs/auth/tests)
    target_compile_definitions(${t} PRIVATE
      KDC_SCRIPT="${CMAKE_SOURCE_DIR}/tests/e2e/servers/kdc.sh"
      SAMBA_DC_SCRIPT="${CMAKE_SOURCE_DIR}/tests/e2e/servers/samba-dc.sh")
  endforeach()
endif()
