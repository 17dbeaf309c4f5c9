# Local device records, USB walk, serial scan and device monitor.

velmora_test(devices_id_test SOURCES ${TEST_DIR}/DeviceIdTest.cpp LIBS vm_devices vm_testsupport LABELS devices)
velmora_test(devices_scan_test SOURCES ${TEST_DIR}/DeviceScanTest.cpp LIBS vm_devices vm_testsupport LABELS devices)
velmora_test(devices_monitor_test SOURCES ${TEST_DIR}/NotificationsTest.cpp LIBS vm_devices vm_testsupport LABELS devices)
velmora_test(devices_program_test SOURCES ${TEST_DIR}/DevicesProgramTest.cpp LIBS vm_devices vm_testsupport LABELS devices)
add_dependencies(devices_program_test velmora-devices)
