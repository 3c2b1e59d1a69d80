# The worker end to end against FreeRDP's shadow server on Xvfb and against xrdp, one CTest
# test per class.
if(BUILD_TESTING AND TARGET torvanel-rdp-worker)
  torvanel_python_tests(worker_e2e_test PREFIX worker_e2e TIMEOUT 180)
endif()
