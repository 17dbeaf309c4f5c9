velmora_bench(bench_bufferpool SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/BufferPoolBench.cpp LIBS vm_core)
