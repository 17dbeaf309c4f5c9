// Reaches one fatal path after installing the crash handler, as both run modes do.
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "service/host/CrashHandler.h"

namespace {

struct Base {
    __attribute__((noipa)) Base() { Call(); }
    virtual ~Base() = default;
    virtual void Pure() = 0;
    // noipa: no interprocedural shortcut may skip the dispatch this test needs.
    __attribute__((noipa)) void Call()
    {
        // Through an opaque pointer, so the compiler must dispatch and finds the pure slot.
        Base* volatile self = this;
        self->Pure();
    }
};
struct Derived : Base {
    void Pure() override {}
};

volatile int g_sink;

volatile bool g_deeper = true;

int Recurse(int depth)
{
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    if (!g_deeper)
        return pad[0];
    return Recurse(depth + 1) + pad[0];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    CCrashHandler::SetDumpDirectory(argv[2]);
    CCrashHandler::Install();
    CCrashHandler::InstallFaultHandlers();
    std::string what = argv[1];
    if (what == "segv") {
        // A small non-null address: still unmapped, and not caught as a null load first.
        volatile uintptr_t address = 16;
        volatile int* p = reinterpret_cast<volatile int*>(address);
        g_sink = *p;
    } else if (what == "abort") {
        std::abort();
    } else if (what == "exception") {
        throw std::runtime_error("uncaught");
    } else if (what == "thread-exception") {
        std::thread([] { throw std::logic_error("uncaught on a thread"); }).join();
    } else if (what == "pure") {
        Derived d;
    } else if (what == "newfail") {
#if defined(VELMORA_SANITIZED)
        // The sanitizers' operator new reports failure itself; reach the
        // handler the way operator new does when it finds no memory.
        if (std::new_handler h = std::get_new_handler())
            h();
#else
        struct rlimit lim {256u << 20, 256u << 20};
        setrlimit(RLIMIT_AS, &lim);
        std::vector<char*> keep;
        for (;;)
            keep.push_back(new char[64u << 20]);
#endif
    } else if (what == "stack") {
        g_sink = Recurse(0);
    } else if (what == "sigint") {
        std::raise(SIGINT);
    } else if (what == "fpe") {
        std::raise(SIGFPE);
    } else if (what == "ill") {
        std::raise(SIGILL);
    } else if (what == "none") {
        return 0;
    }
    return 3;
}
