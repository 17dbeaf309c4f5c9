velmora_test(host_daemon_test SOURCES ${TEST_DIR}/DaemonTest.cpp LIBS vm_host vm_testsupport LABELS host)
