# Built from the handler alone so it stays independent of the rest of the host.
add_executable(crash_helper ${TEST_DIR}/CrashHelper.cpp ${CMAKE_SOURCE_DIR}/service/host/CrashHandler.cpp)
target_include_directories(crash_helper PRIVATE ${CMAKE_SOURCE_DIR})
# The fatal paths must stay as written: no inlining or devirtualising them away.
target_compile_options(crash_helper PRIVATE ${VELMORA_WARNINGS} -fno-inline -fno-devirtualize -fno-devirtualize-speculatively)
velmora_test(host_crash_test SOURCES ${TEST_DIR}/CrashHandlerTest.cpp LIBS vm_testsupport LABELS host)
target_compile_definitions(host_crash_test PRIVATE CRASH_HELPER="$<TARGET_FILE:crash_helper>")
add_dependencies(host_crash_test crash_helper)
