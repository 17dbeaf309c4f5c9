# Whole programs on loopback: the central server and two nodes.
velmora_test(e2e_two_nodes_test SOURCES ${TEST_DIR}/TwoNodesTest.cpp LIBS vm_testsupport LABELS e2e TIMEOUT 900)
add_dependencies(e2e_two_nodes_test velmora velmora-central velmora-enrol velmora-reg)
