# The library built without MIT krb5 (TORVANEL_KERBEROS off): its stand-in Kerberos mechanism.
if(BUILD_TESTING AND NOT TORVANEL_KERBEROS)
  torvanel_test(kerberos_absent_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tests/kerberos_absent_test.cpp
    LIBS tv_auth)
endif()
