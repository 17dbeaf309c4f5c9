# Message link and CBOR codec throughput, beside libcbor, jsoncpp and raw sockets.
find_library(VELMORA_LIBCBOR cbor)
find_path(VELMORA_LIBCBOR_INCLUDE cbor.h)
if(VELMORA_LIBCBOR AND VELMORA_LIBCBOR_INCLUDE)
  velmora_bench(msg_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/msg_bench.cpp LIBS vm_json vm_net ${VELMORA_LIBCBOR})
  target_include_directories(msg_bench PRIVATE ${VELMORA_LIBCBOR_INCLUDE})
else()
  message(STATUS "libcbor not found: msg_bench is not built (apt-get install libcbor-dev)")
endif()
