# The build's version is what the service reports as its file version.
set_source_files_properties(${CMAKE_SOURCE_DIR}/common/Core/SystemInfo.cpp TARGET_DIRECTORY vm_core
  PROPERTIES COMPILE_DEFINITIONS "VELMORA_FILE_VERSION=\"${PROJECT_VERSION}\"")

add_executable(velmora-sysinfo ${CMAKE_SOURCE_DIR}/programs/velmora-sysinfo.cpp)
target_link_libraries(velmora-sysinfo PRIVATE vm_core)
target_compile_options(velmora-sysinfo PRIVATE ${VELMORA_WARNINGS})
# Beside the other programs, where tests look for them.
set_target_properties(velmora-sysinfo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

velmora_test(core_sysinfo_test SOURCES ${TEST_DIR}/SystemInfoTest.cpp LIBS vm_core vm_testsupport LABELS core)
target_compile_definitions(core_sysinfo_test PRIVATE VELMORA_TEST_PROJECT_VERSION="${PROJECT_VERSION}")
add_dependencies(core_sysinfo_test velmora-sysinfo)
