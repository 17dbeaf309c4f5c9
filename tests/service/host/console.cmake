velmora_test(host_console_test SOURCES ${TEST_DIR}/ConsoleTest.cpp LIBS vm_testsupport LABELS host TIMEOUT 180)
# The test runs the built programs.
add_dependencies(host_console_test velmora velmora-reg)
