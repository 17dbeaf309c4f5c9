/*
 * Routes the given signals to one detached thread that waits on them with sigwait and calls a
 * handler, and offers small process checks: ignoring SIGPIPE, finding a tracer through procfs and
 * testing whether stdin is a terminal.
 */
#include "platform/Signals.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace tarnwick::Platform {

namespace {

sigset_t MakeSet(std::initializer_list<int> signals)
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals)
        sigaddset(&set, s);
    return set;
}

std::atomic<bool> g_started{false};

} // namespace

void BlockSignals(std::initializer_list<int> signals)
{
    sigset_t set = MakeSet(signals);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool StartSignalThread(std::initializer_list<int> signals, std::function<void(int)> handler)
{
    // exchange lets only the first caller through, even when two threads race; every later call
    // starts nothing.
    if (g_started.exchange(true))
        return false;
    sigset_t set = MakeSet(signals);
    // The calling thread blocks the set as well, since sigwait needs the signals blocked, and
    // threads started afterwards inherit this mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Lives as long as the process; the handler decides how the process ends.
    std::thread([set, handler = std::move(handler)] {
        pthread_setname_np(pthread_self(), "signals");
        for (;;) {
            int sig = 0;
            // A failed wait is simply retried, so the thread never leaves its loop.
            if (sigwait(&set, &sig) != 0)
                continue;
            handler(sig);
        }
    }).detach();
    return true;
}

void IgnoreBrokenPipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

bool DebuggerAttached()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("TracerPid:", 0) == 0)
            return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
    }
    return false;
}

bool StdinIsTerminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

} // namespace tarnwick::Platform
