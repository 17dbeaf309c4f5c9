velmora_test(net_tools_test SOURCES ${TEST_DIR}/netToolsTest.cpp LIBS vm_net vm_testsupport LABELS net)
velmora_test(net_proxy_test SOURCES ${TEST_DIR}/netProxyTest.cpp LIBS vm_net vm_testsupport LABELS net)
velmora_test(net_connector_test SOURCES ${TEST_DIR}/netConnectorTest.cpp LIBS vm_net vm_testsupport LABELS net)
velmora_test(net_acceptor_test SOURCES ${TEST_DIR}/netAcceptorTest.cpp LIBS vm_net vm_testsupport LABELS net)
