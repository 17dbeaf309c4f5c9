velmora_bench(bench_workloop SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/WorkLoopBench.cpp LIBS vm_core)
