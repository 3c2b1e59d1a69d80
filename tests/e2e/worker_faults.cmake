# The worker under network faults (a proxy between it and FreeRDP's shadow server, or xrdp for
# its licence exchange, that cuts, truncates, delays and corrupts the stream at every stage)
# and under a difficult host. One CTest test per class.
if(BUILD_TESTING AND TARGET torvanel-rdp-worker)
  torvanel_python_tests(worker_faults_test PREFIX worker_faults TIMEOUT 300)
endif()
