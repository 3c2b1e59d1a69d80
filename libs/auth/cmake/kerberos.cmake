# Kerberos on MIT krb5 and KDC discovery: the library's part, and its tests.
if(TARGET tv_auth)
  get_target_property(_kerberos_auth_type tv_auth TYPE)
  if(NOT _kerberos_auth_type STREQUAL "INTERFACE_LIBRARY")
    if(TORVANEL_KERBEROS)
      target_compile_definitions(tv_auth PRIVATE TV_AUTH_HAS_KERBEROS)
    endif()
    if(NOT WIN32)
      # DNS SRV lookups of the KDC (res_nquery).
      target_link_libraries(tv_auth PRIVATE resolv)
    else()
      target_link_libraries(tv_auth PRIVATE dnsapi)
    endif()
  endif()
endif()

if(BUILD_TESTING AND TORVANEL_KERBEROS)
  pkg_check_modules(KRB5_GSSAPI REQUIRED IMPORTED_TARGET krb5-gssapi)
  torvanel_test(kerberos_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/kerberos_test.cpp
    LIBS tv_auth PkgConfig::KRB5)
  target_include_directories(kerberos_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)

  # Against a real MIT KDC started on loopback, carried by the worker's KDC client, with MIT
  # GSSAPI as the acceptor.
  torvanel_test(kerberos_kdc_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/kerberos_kdc_test.cpp
    LIBS tv_auth tv_worker PkgConfig::KRB5 PkgConfig::KRB5_GSSAPI
    LABELS e2e)
  target_include_directories(kerberos_kdc_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
  target_compile_definitions(kerberos_kdc_tests PRIVATE
    KDC_SCRIPT="${CMAKE_SOURCE_DIR}/tests/e2e/servers/kdc.sh")
endif()
