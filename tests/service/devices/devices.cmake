# Local device records, USB walk, serial scan and device monitor.
add_executable(velmora-devices ${CMAKE_SOURCE_DIR}/programs/velmora-devices.cpp)
target_link_libraries(velmora-devices PRIVATE vm_devices)
target_compile_options(velmora-devices PRIVATE ${VELMORA_WARNINGS})

velmora_test(devices_id_test SOURCES ${TEST_DIR}/DeviceIdTest.cpp LIBS vm_devices vm_testsupport LABELS devices)
velmora_test(devices_scan_test SOURCES ${TEST_DIR}/DeviceScanTest.cpp LIBS vm_devices vm_testsupport LABELS devices)
velmora_test(devices_monitor_test SOURCES ${TEST_DIR}/NotificationsTest.cpp LIBS vm_devices vm_testsupport LABELS devices)
set_target_properties(velmora-devices PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
velmora_test(devices_program_test SOURCES ${TEST_DIR}/DevicesProgramTest.cpp LIBS vm_devices vm_testsupport LABELS devices)
add_dependencies(devices_program_test velmora-devices)
