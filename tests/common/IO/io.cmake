velmora_test(io_transport_test SOURCES ${TEST_DIR}/TransportTest.cpp LIBS vm_net vm_io vm_testsupport LABELS net)
