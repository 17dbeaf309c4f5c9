velmora_test(core_sysinfo_test SOURCES ${TEST_DIR}/SystemInfoTest.cpp LIBS vm_core vm_testsupport LABELS core)
target_compile_definitions(core_sysinfo_test PRIVATE VELMORA_TEST_PROJECT_VERSION="${PROJECT_VERSION}")
add_dependencies(core_sysinfo_test velmora-sysinfo)
