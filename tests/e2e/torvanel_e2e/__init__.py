"""What the end-to-end tests share: the real servers they run on loopback (servers), the host
client that drives the worker through its frames (host), the fault proxy (fault_proxy), image
comparison (images), and the runner that lists and runs test classes (run). CMake puts the
folder above on the tests' PYTHONPATH."""
