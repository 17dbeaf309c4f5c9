velmora_test(core_workloop_test SOURCES ${TEST_DIR}/WorkLoopTest.cpp LIBS vm_core vm_testsupport LABELS core)
velmora_test(core_logging_test SOURCES ${TEST_DIR}/LoggingTest.cpp LIBS vm_core vm_testsupport LABELS core)
