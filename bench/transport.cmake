# IO::Transport throughput over loopback TCP beside a plain socket loop and socat.
velmora_bench(bench_transport SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transport.cpp LIBS vm_net vm_io)
