velmora_test(core_semaphore_race_test SOURCES ${TEST_DIR}/SemaphoreRaceTest.cpp LIBS vm_core vm_testsupport LABELS core)
