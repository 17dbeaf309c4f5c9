# TLS socket throughput and handshake rate beside openssl s_server/s_client/s_time.
velmora_bench(tls_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tls.cpp LIBS vm_net vm_ssl)
target_compile_definitions(tls_bench PRIVATE VELMORA_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
