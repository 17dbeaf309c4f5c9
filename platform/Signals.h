#pragma once
#include <functional>
#include <initializer_list>

namespace tarnwick::Platform {

// Signals that stop the process gracefully are taken on a thread of their own
// (sigwait), so that their handler may log, lock and post like any code.
// Block must run before the process starts other threads: they inherit the mask.
void BlockSignals(std::initializer_list<int> signals);

// Starts the thread that waits for the blocked signals and calls the handler
// with each one. Only one such thread exists; a second call replaces nothing
// and returns false.
bool StartSignalThread(std::initializer_list<int> signals, std::function<void(int)> handler);

// Writing to a closed socket must be an error, not a process kill.
void IgnoreBrokenPipe();

// True when a debugger is attached (TracerPid in /proc/self/status).
bool DebuggerAttached();

// True when standard input is a terminal.
bool StdinIsTerminal();

} // namespace tarnwick::Platform
