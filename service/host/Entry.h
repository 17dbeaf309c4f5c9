#pragma once

// The service program's entry: run modes, the single-instance guard and the
// console signals.
namespace tarnwick::Host {

// Named object that marks a running engine under a root.
inline constexpr const char* kInstanceObject = "Global\\com.orvane.tarnwick.working";

// The process entry; returns the exit code (-42 when another instance runs
// under the same root).
int Main(int argc, char** argv);

int RunConsole();
void StartDaemon();
void StopDaemon();
// Graceful stop on SIGQUIT (the console's Ctrl+\, in place of Ctrl+Break).
void SignalHandler(int sig);
// Nothing to switch off on this platform; kept so the console run keeps its steps.
void ApplyExceptionPolicy();

// Service mode and the command-line switches (Service.cpp).
int RunService(int argc, char** argv);

// True when the process runs as a service (not in console mode).
bool RunningAsService();

} // namespace tarnwick::Host
