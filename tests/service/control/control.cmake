velmora_test(control_least_test SOURCES ${TEST_DIR}/ControlTest.cpp LIBS vm_control vm_devices vm_net vm_io vm_core LABELS session)
