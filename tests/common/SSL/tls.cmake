add_library(vm_tlstestsupport STATIC ${TEST_DIR}/TlsTestSupport.cpp)
target_link_libraries(vm_tlstestsupport PUBLIC vm_ssl vm_testsupport)
target_include_directories(vm_tlstestsupport PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(vm_tlstestsupport PRIVATE ${VELMORA_WARNINGS})

velmora_test(tls_certificate_test SOURCES ${TEST_DIR}/CertificateTest.cpp LIBS vm_ssl vm_tlstestsupport LABELS tls)
velmora_test(tls_identity_test SOURCES ${TEST_DIR}/IdentityTest.cpp LIBS vm_ssl vm_tlstestsupport LABELS tls)
velmora_test(tls_context_test SOURCES ${TEST_DIR}/ContextTest.cpp LIBS vm_net vm_ssl vm_tlstestsupport LABELS tls)
velmora_test(tls_socket_test SOURCES ${TEST_DIR}/SSLSocketTest.cpp LIBS vm_net vm_ssl vm_tlstestsupport LABELS tls)
