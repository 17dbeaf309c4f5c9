set(_local_libs vm_session vm_protocol vm_control vm_devices vm_net vm_ssl vm_io vm_json vm_core vm_testsupport)
velmora_test(session_local_reconnect_test SOURCES ${TEST_DIR}/localReconnectTest.cpp LIBS ${_local_libs} LABELS session TIMEOUT 120)
velmora_test(session_local_gui_test SOURCES ${TEST_DIR}/localGuiTest.cpp LIBS ${_local_libs} LABELS session TIMEOUT 120)
velmora_test(session_local_changes_test SOURCES ${TEST_DIR}/localChangesTest.cpp LIBS ${_local_libs} LABELS session TIMEOUT 120)
