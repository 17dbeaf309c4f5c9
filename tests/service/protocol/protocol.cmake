velmora_test(protocol_validator_test
  SOURCES ${TEST_DIR}/ValidatorTest.cpp ${TEST_DIR}/SchemasTest.cpp
  LIBS vm_protocol
  LABELS msg)
