#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora_test {

using namespace std::chrono_literals;

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Polls until done() holds or the bound passes; the last answer of done().
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound,
               std::chrono::milliseconds step = 20ms);

// A shell command run to its end: exit code (-1 when it did not exit normally) and standard output.
struct ShellResult {
    int rc = -1;
    std::string out;
};
ShellResult RunShell(const std::string& command);

// A child process started with posix_spawn; killed when the object goes.
struct SpawnOptions {
    std::vector<std::string> args; // args[0] is the program's path
    // Variables of this environment not passed on: those starting with one of
    // dropEnv unless they start with one of keepEnv; addEnv is appended.
    std::vector<std::string> dropEnv;
    std::vector<std::string> keepEnv;
    std::vector<std::string> addEnv;
    std::string stdinPath = "/dev/null";
    std::string stdoutPath = "/dev/null";
    std::string stderrPath; // empty: with standard output
    bool append = false;    // output files appended to, not truncated
};

class ChildProcess {
public:
    explicit ChildProcess(const SpawnOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid > 0; }
    int SpawnError() const { return spawnError; }
    pid_t Pid() const { return pid; }
    void Signal(int sig);
    void Kill();
    // Exit code (0..255), -1000 - signal when killed by one, or nothing past the bound.
    std::optional<int> Wait(std::chrono::milliseconds bound);
    bool Running();

private:
    pid_t pid = -1;
    int spawnError = 0;
    bool exited = false;
};

// The stand-in central server (velmora-central serve) as a child process on
// loopback ports, with its admin door answering before Start returns.
class CentralProcess {
public:
    CentralProcess(std::string program, std::string root, std::string caDir);
    ~CentralProcess() { Stop(); }

    // Arguments after the ports ("--quiet", "--ping", "5", ...), the output
    // file and the environment rules of the child; set before Start.
    std::vector<std::string> extraArgs;
    std::string outPath = "/dev/null";
    std::vector<std::string> dropEnv, keepEnv;

    // Picks fresh ports unless samePorts (a restart keeps them); retries when
    // another process took a port first.
    bool Start(bool samePorts = false);
    // SIGTERM and a bounded wait, then SIGKILL: the exit code, -1 when not
    // running, -2 when it had to be killed.
    int Stop(std::chrono::milliseconds bound = 20s);
    bool Running() { return child && child->Running(); }

    std::string Command(const std::string& args) const { return program + " --root " + root + " " + args; }

    std::string webPort, masterPorts; // masterPorts: "first,second"
    std::string MasterPort() const { return masterPorts.substr(0, masterPorts.find(',')); }

private:
    std::string program, root, caDir;
    std::optional<ChildProcess> child;
};

} // namespace velmora_test
