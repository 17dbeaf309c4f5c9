velmora_test(msg_connection_write_test SOURCES ${TEST_DIR}/ConnectionWriteTest.cpp LIBS vm_json vm_net vm_testsupport LABELS msg)
