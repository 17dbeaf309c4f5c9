/*
 * Test helpers for running programs: they read files, poll a condition against a deadline, run
 * shell commands and spawn children whose environment and standard streams are set before exec.
 * ChildProcess owns one pid and an exited flag, and Signal, Kill, Wait and Running all check that
 * flag so a reaped pid is never signalled or waited on again. CentralProcess builds a serve
 * command line on loopback ports picked with FreePort and spawns it as a ChildProcess. It then
 * polls until the admin socket exists and a status command succeeds, retrying with new ports when
 * the child exits early.
 */
#include "support/Process.h"
#include "support/Ports.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace velmora_test {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound, std::chrono::milliseconds step)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(step);
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return done();
}

ShellResult RunShell(const std::string& command)
{
    ShellResult r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return r;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int status = ::pclose(p);
    // pclose returns a wait status, and a shell ended by a signal gives -1. A failed popen also
    // reports -1, because rc starts at that value.
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

namespace {

bool StartsWithAny(const std::string& v, const std::vector<std::string>& prefixes)
{
    for (const auto& p : prefixes)
        if (v.rfind(p, 0) == 0)
            return true;
    return false;
}

} // namespace

ChildProcess::ChildProcess(const SpawnOptions& o)
{
    std::vector<std::string> env;
    // A variable is dropped only when it matches a dropEnv prefix and no keepEnv prefix. The match
    // runs on the whole NAME=value string: dropEnv {"VELMORA_"} with keepEnv {"VELMORA_KEEP"}
    // drops VELMORA_X=1 but passes VELMORA_KEEP=1.
    for (char** e = environ; *e; ++e) {
        std::string v(*e);
        if (StartsWithAny(v, o.dropEnv) && !StartsWithAny(v, o.keepEnv))
            continue;
        env.push_back(std::move(v));
    }
    env.insert(env.end(), o.addEnv.begin(), o.addEnv.end());
    // args is copied because argv needs non-const char pointers. These point into env and args,
    // which stay alive until posix_spawn has returned.
    std::vector<std::string> args = o.args;
    std::vector<char*> envp, argv;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Checked before spawning because argv[0] would otherwise be the terminating null pointer.
    if (args.empty()) {
        spawnError = EINVAL;
        return;
    }

    const int mode = O_WRONLY | O_CREAT | (o.append ? O_APPEND : O_TRUNC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These file actions run in the child before exec. Descriptors 0, 1 and 2 are opened on the
    // given paths; without stderrPath, descriptor 2 duplicates 1 so both streams land in one file.
    posix_spawn_file_actions_addopen(&fa, 0, o.stdinPath.c_str(), O_RDONLY | O_NOCTTY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, o.stdoutPath.c_str(), mode, 0600);
    if (o.stderrPath.empty())
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, o.stderrPath.c_str(), mode, 0600);
    // posix_spawn returns an error number instead of setting errno. On failure pid becomes -1, so
    // Started reports false and Signal, Kill, Wait and Running do nothing.
    spawnError = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (spawnError != 0)
        pid = -1;
}

ChildProcess::~ChildProcess() { Kill(); }

void ChildProcess::Signal(int sig)
{
    if (pid > 0 && !exited)
        ::kill(pid, sig);
}

void ChildProcess::Kill()
{
    // Kill sends SIGKILL and then blocks in waitpid to reap the child, so no zombie remains and
    // exited matches the real state. It does nothing for a child that was never started or is
    // already reaped, which lets the destructor call it unconditionally.
    if (pid > 0 && !exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        exited = true;
    }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (pid > 0 && !exited && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            // A death by signal is encoded as -1000 minus the signal number, so SIGKILL (9) gives
            // -1009 and cannot be confused with exit codes 0..255.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
        }
        std::this_thread::sleep_for(20ms);
    }
    // Also returned when the child was already reaped by Running or an earlier Wait, since its
    // status is gone by then.
    return std::nullopt;
}

bool ChildProcess::Running()
{
    if (pid <= 0 || exited)
        return false;
    int status = 0;
    // Reaping here consumes the exit status, so a later Wait returns nothing.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        return false;
    }
    return true;
}

CentralProcess::CentralProcess(std::string program_, std::string root_, std::string caDir_)
    : program(std::move(program_)), root(std::move(root_)), caDir(std::move(caDir_))
{
}

bool CentralProcess::Start(bool samePorts)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The first Start always picks ports, and a restart with samePorts reuses them. Ports from
        // FreePort may be taken before the server binds, which is why up to five attempts are
        // made.
        if (!samePorts || webPort.empty()) {
            webPort = FreePort();
            masterPorts = FreePort() + "," + FreePort();
        }
        SpawnOptions o;
        o.args = {program, "--root", root, "serve", "--ca-dir", caDir, "--master-ports", masterPorts, "--web-port",
                  webPort};
        o.args.insert(o.args.end(), extraArgs.begin(), extraArgs.end());
        o.dropEnv = dropEnv;
        o.keepEnv = keepEnv;
        o.stdoutPath = outPath;
        o.append = true;
        child.emplace(o);
        // Up when the admin door answers; gone when it could not start.
        const std::string status = Command("status") + " </dev/null >/dev/null 2>&1";
        struct stat st {};
        bool up = false;
        WaitUntil(
            [&] {
                // The child counts as up only when it is still running, admin.sock exists under
                // root and the status command exits 0. The wait also ends early when the child
                // dies.
                up = child->Running() && ::stat((root + "/admin.sock").c_str(), &st) == 0 && RunShell(status).rc == 0;
                return up || !child->Running();
            },
            30s, 50ms);
        if (up)
            return true;
        // A child that died is retried, with new ports or after a pause on the same ones. A child
        // still running after 30s without answering is killed by reset, and Start gives up.
        const bool hung = child->Running();
        child.reset();
        if (hung)
            return false; // running but never answering: another try would not help
        if (samePorts)
            std::this_thread::sleep_for(1s); // the old listener may still be closing
    }
    return false;
}

int CentralProcess::Stop(std::chrono::milliseconds bound)
{
    if (!child)
        return -1;
    child->Signal(SIGTERM);
    auto code = child->Wait(bound);
    child.reset(); // kills it when the wait ran out
    if (!code)
        return -2;
    // Negative codes from Wait, which mean a death by signal, are reported as -1.
    return *code >= 0 ? *code : -1;
}

} // namespace velmora_test
