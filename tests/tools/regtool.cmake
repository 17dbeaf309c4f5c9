velmora_test(tools_regtool_test SOURCES ${TEST_DIR}/RegToolTest.cpp LIBS vm_tools vm_testsupport LABELS core)
