# The development authority the server signs with unless told otherwise.
target_compile_definitions(vm_central PRIVATE VELMORA_DEV_CA_DIR="${CMAKE_SOURCE_DIR}/docs/dev-ca")

add_executable(velmora-enrol ${CMAKE_SOURCE_DIR}/programs/velmora-enrol.cpp)
target_link_libraries(velmora-enrol PRIVATE vm_central vm_session)
target_compile_options(velmora-enrol PRIVATE ${VELMORA_WARNINGS})
set_target_properties(velmora-enrol PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

velmora_test(central_store_test SOURCES ${TEST_DIR}/StoreTest.cpp LIBS vm_central vm_testsupport LABELS central)
velmora_test(central_webapi_test SOURCES ${TEST_DIR}/WebApiTest.cpp LIBS vm_central vm_testsupport LABELS central)
velmora_test(central_master_test SOURCES ${TEST_DIR}/MasterTest.cpp LIBS vm_central vm_testsupport LABELS central)
velmora_test(central_server_test SOURCES ${TEST_DIR}/ServerTest.cpp LIBS vm_central vm_testsupport LABELS central TIMEOUT 180)
velmora_test(central_cli_test SOURCES ${TEST_DIR}/CliTest.cpp LIBS vm_testsupport LABELS central TIMEOUT 180)
add_dependencies(central_cli_test velmora-central velmora-enrol)
