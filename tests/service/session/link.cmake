set(_link_libs vm_session vm_protocol vm_control vm_devices vm_json vm_net vm_ssl vm_io vm_core vm_testsupport)
velmora_test(session_link_commands_test SOURCES ${TEST_DIR}/LinkCommandsTest.cpp LIBS ${_link_libs} LABELS session)
velmora_test(session_link_requests_test SOURCES ${TEST_DIR}/LinkRequestsTest.cpp LIBS ${_link_libs} LABELS session)
velmora_test(session_link_lifecycle_test SOURCES ${TEST_DIR}/LinkLifecycleTest.cpp LIBS ${_link_libs} LABELS session TIMEOUT 240)
