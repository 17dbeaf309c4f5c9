#pragma once
#include <csignal>
#include <cstddef>

// Turns every fatal condition of the process into a dump file ("tarnwick.dmp")
// followed by exit code 1.
class CCrashHandler {
public:
    virtual ~CCrashHandler() = default;

    // Installs the process-wide handlers: terminate, new failure, SIGABRT,
    // SIGINT and SIGTERM, with an alternate signal stack for the calling thread.
    static void Install();
    // What both run modes add right after Install: SIGFPE, SIGSEGV and SIGBUS
    // to OnFaultSignal, SIGILL to OnFatalCall.
    static void InstallFaultHandlers();
    // Gives the calling thread its own alternate signal stack, so that a stack
    // overflow on it still dumps.
    static void PrepareThread();
    // Folder of the dump; the current working directory until set.
    static void SetDumpDirectory(const char* directory);
    static const char* DumpPath();

    static void OnFatalCall();
    static void OnNewFailure();
    static void OnFaultSignal(int sig, siginfo_t* info, void* context);
    static void OnFatalSignal(int sig, siginfo_t* info, void* context);

    // Writes the dump: signal, code, faulting address, registers, backtrace and
    // the memory map. Only async-signal-safe calls.
    static void WriteMiniDump(int sig, const siginfo_t* info, const void* context);
};
