velmora_test(core_devicenames_test SOURCES ${TEST_DIR}/DeviceNamesTest.cpp LIBS vm_core vm_testsupport LABELS session core)
