velmora_test(host_service_test SOURCES ${TEST_DIR}/ServiceTest.cpp LIBS vm_host vm_testsupport LABELS host TIMEOUT 240)
# The service-mode cases run the built program.
add_dependencies(host_service_test velmora)
