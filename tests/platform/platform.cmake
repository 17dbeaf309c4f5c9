velmora_test(platform_settings_test SOURCES ${TEST_DIR}/SettingsTest.cpp LIBS vm_platform vm_testsupport LABELS platform)
velmora_test(platform_instanceguard_test SOURCES ${TEST_DIR}/InstanceGuardTest.cpp LIBS vm_platform vm_testsupport LABELS platform)
