velmora_test(io_transport_queue_test SOURCES ${TEST_DIR}/TransportQueueTest.cpp LIBS vm_net vm_io vm_testsupport LABELS net)
