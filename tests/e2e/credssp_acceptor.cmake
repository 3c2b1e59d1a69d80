# A native RDP server as far as the end of CredSSP, on MIT's GSSAPI acceptor (a test peer), for
# the Windows worker's Kerberos logon under Wine (scripts/test-windows runs it).
if(BUILD_TESTING AND NOT WIN32 AND TARGET tv_auth)
  find_package(OpenSSL 3 REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ACCEPTOR_GSSAPI REQUIRED IMPORTED_TARGET krb5-gssapi)
  add_executable(credssp_acceptor ${CMAKE_CURRENT_LIST_DIR}/credssp_acceptor.cpp)
  target_include_directories(credssp_acceptor PRIVATE ${PROJECT_SOURCE_DIR}/libs/auth/tests)
  # GoogleTest only for the shared acceptor's checks of MIT's own calls.
  target_link_libraries(credssp_acceptor PRIVATE tv_auth OpenSSL::SSL PkgConfig::ACCEPTOR_GSSAPI
                        GTest::gtest)
endif()
