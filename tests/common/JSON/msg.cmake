velmora_test(msg_cbor_test SOURCES ${TEST_DIR}/CborTest.cpp LIBS vm_json vm_testsupport LABELS msg)
velmora_test(msg_connection_test SOURCES ${TEST_DIR}/ConnectionTest.cpp LIBS vm_json vm_net vm_testsupport LABELS msg)
