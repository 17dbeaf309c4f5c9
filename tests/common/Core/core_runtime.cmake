velmora_test(core_registryconfig_test SOURCES ${TEST_DIR}/RegistryConfigTest.cpp LIBS vm_core vm_testsupport LABELS core)
velmora_test(core_tools_test SOURCES ${TEST_DIR}/ToolsTest.cpp LIBS vm_core vm_testsupport LABELS core)
velmora_test(core_bufferpool_test SOURCES ${TEST_DIR}/BufferPoolTest.cpp LIBS vm_core vm_testsupport LABELS core)
