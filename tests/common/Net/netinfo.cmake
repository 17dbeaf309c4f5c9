# Network-interface information.
velmora_test(netinfo_test SOURCES ${TEST_DIR}/netinfo_test.cpp LIBS vm_net vm_testsupport LABELS net)
velmora_test(netinfo_netns_test SOURCES ${TEST_DIR}/netinfo_netns_test.cpp LIBS vm_net vm_testsupport LABELS net TIMEOUT 180)
