/*
 * Spawns python3 on a peer script with the given arguments, sending its stdout and stderr into one
 * log file, and makes sure the child never outlives the object. Wait polls for the exit until a
 * deadline and kills the child on timeout. The destructor kills and reaps any child that Wait has
 * not collected, and Output reads the log back for assertion messages.
 */
#pragma once
// Runs a Python peer script with Debian's interpreter, bounded in time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

extern char** environ;

namespace velmora_test {

inline std::string PeerScript(const std::string& name)
{
    return SourceDir() + "/tests/common/JSON/peers/" + name;
}

class PythonProcess {
public:
    // Starts /usr/bin/python3 script args...; stdout and stderr go to logPath.
    PythonProcess(const std::string& script, const std::vector<std::string>& args, const std::string& logPath)
        : logPath(logPath)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", script};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        // data() gives the mutable char pointers that argv needs; the strings stay alive in argv
        // until posix_spawn has run.
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The open onto descriptor 1 must come before the dup2, so that stderr becomes a copy of
        // the log rather than of the parent's stdout.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // posix_spawn takes the path as given, with no PATH search. On failure pid is -1, so Wait
        // returns -1 and the destructor does nothing.
        if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~PythonProcess()
    {
        // done keeps a child that Wait has already reaped from being signalled or waited for
        // again.
        if (pid > 0 && !done) {
            ::kill(pid, SIGKILL);
            int status;
            ::waitpid(pid, &status, 0);
        }
    }

    // Exit code, or -1 when it did not end in time (it is killed) or did not start.
    int Wait(int timeoutMs = 60000)
    {
        if (pid <= 0)
            return -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                done = true;
                // A child ended by a signal also gives -1.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                done = true;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::string Output() const
    {
        std::ifstream in(logPath);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    pid_t pid = -1;
    bool done = false;
    std::string logPath;
};

} // namespace velmora_test
