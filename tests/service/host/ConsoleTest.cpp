// Runs the built service program in console mode under temporary roots.
#include "support/Process.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>


namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 30s; // generous: sanitizer builds start slowly

std::string Program(const char* name)
{
    std::string path = velmora_test::BinaryDir() + "/" + name;
    if (::access(path.c_str(), X_OK) == 0)
        return path;
    // Without VELMORA_BINARY_DIR: the programs sit one level above the tests.
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return path;
    exe[n] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/" + name;
}

using velmora_test::ReadFile;

// A child process with its own root; stdout and stderr go to files in that root.
class Child : public velmora_test::ChildProcess {
public:
    Child(const std::string& root, std::vector<std::string> args, const std::string& tag = "velmora",
          const std::string& stdinPath = "/dev/null")
        : ChildProcess(Options(root, std::move(args), tag, stdinPath)), errPath(root + "/" + tag + ".stderr")
    {
    }
    ::testing::AssertionResult Started() const
    {
        if (ChildProcess::Started())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "spawn failed: " << std::strerror(SpawnError());
    }
    // Exit code (0..255), -1000 - signal when killed by one, or nothing past the bound.
    std::optional<int> Wait() { return ChildProcess::Wait(kBound); }
    std::string Stderr() const { return ReadFile(errPath); }

private:
    static velmora_test::SpawnOptions Options(const std::string& root, std::vector<std::string> args,
                                              const std::string& tag, const std::string& stdinPath)
    {
        velmora_test::SpawnOptions o;
        o.args = std::move(args);
        o.dropEnv = {"VELMORA_ROOT="};
        o.addEnv = {"VELMORA_ROOT=" + root};
        o.stdinPath = stdinPath;
        o.stdoutPath = root + "/" + tag + ".stdout";
        o.stderrPath = root + "/" + tag + ".stderr";
        return o;
    }
    std::string errPath;
};

int Reg(const std::string& root, std::vector<std::string> args)
{
    args.insert(args.begin(), Program("velmora-reg"));
    Child c(root, args, "reg");
    auto code = c.Wait();
    return code ? *code : -1;
}

std::string LogPath(const std::string& root)
{
    return root + "/Velmora Team/Velmora/daemon.log";
}

// Waits (bounded) until the log holds the text; returns the log.
std::string WaitForLog(const std::string& root, const std::string& text)
{
    std::string log;
    if (velmora_test::WaitUntil([&] { return (log = ReadFile(LogPath(root))).find(text) != std::string::npos; },
                                kBound))
        return log;
    ADD_FAILURE() << "no \"" << text << "\" in " << LogPath(root) << ":\n" << log;
    return log;
}

bool WaitForFile(const std::string& path)
{
    return velmora_test::WaitUntil([&] { return ::access(path.c_str(), F_OK) == 0; }, kBound);
}

std::vector<std::string> LinesWith(const std::string& log, const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos)
            out.push_back(line);
    return out;
}

// Checks one log line: "YYYYMMDD.hhmmss.mmm", level tag, thread name right-aligned
// in 38, loop counter ("--" or two hex digits), label left-aligned in 50, text.
::testing::AssertionResult IsLogLine(const std::string& line, const std::string& tag, const std::string& thread,
                                     bool dashCounter, const std::string& label, const std::string& text)
{
    auto fail = [&](const char* why) { return ::testing::AssertionFailure() << why << ": [" << line << "]"; };
    if (line.size() < 19)
        return fail("too short");
    for (size_t i = 0; i < 19; ++i) {
        bool dot = i == 8 || i == 15;
        if (dot ? line[i] != '.' : !std::isdigit(static_cast<unsigned char>(line[i])))
            return fail("bad time stamp");
    }
    std::string head = " " + tag + " " + std::string(38 - std::min<size_t>(38, thread.size()), ' ') + thread + " ";
    if (line.compare(19, head.size(), head) != 0)
        return fail("bad level or thread");
    size_t at = 19 + head.size();
    std::string counter = line.substr(at, 2);
    if (dashCounter ? counter != "--" : !(std::isxdigit(static_cast<unsigned char>(counter[0])) &&
                                            std::isxdigit(static_cast<unsigned char>(counter[1]))))
        return fail("bad counter");
    std::string tail = " " + label + std::string(50 - std::min<size_t>(50, label.size()), ' ') + " " + text;
    if (line.compare(at + 2, std::string::npos, tail) != 0)
        return fail("bad label or text");
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(Console, LogsInTheLogFormatAndStopsOnSigquit)
{
    velmora_test::TempDir root;
    ASSERT_EQ(Reg(root.path(), {"add", "daemon_log_level", "-t", "REG_DWORD", "-d", "4"}), 0);
    Child v(root.path(), {Program("velmora"), "console"});
    ASSERT_TRUE(v.Started());
    std::string log = WaitForLog(root.path(), "Launching COM::Driver...");

    // The start goes on after these three lines (OpenSSL, sessions, control host).
    auto lines = LinesWith(log, "Daemon::Start");
    ASSERT_GE(lines.size(), 3u) << log;
    const char* texts[] = {"Launching USB::Driver...", "USB::Driver launched.", "Launching COM::Driver..."};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(IsLogLine(lines[i], "   ", "main", false, "Daemon::Start", texts[i]));

    v.Signal(SIGQUIT);
    EXPECT_EQ(v.Wait(), 0);
    log = ReadFile(LogPath(root.path()));
    auto got = LinesWith(log, "Got signal 3");
    ASSERT_EQ(got.size(), 1u) << log;
    EXPECT_TRUE(IsLogLine(got[0], "WAR", "signals", true, "SignalHandler", "Got signal 3"));

    // Logs are never world-writable, their folders neither.
    struct stat st {};
    ASSERT_EQ(::stat(LogPath(root.path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0002, 0u);
    ASSERT_EQ(::stat((root.path() + "/Velmora Team/Velmora").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0002, 0u);
}

TEST(Console, OneInstancePerRoot)
{
    velmora_test::TempDir rootA, rootB;
    Child a(rootA.path(), {Program("velmora"), "console"}, "a");
    ASSERT_TRUE(WaitForFile(LogPath(rootA.path())));

    Child second(rootA.path(), {Program("velmora"), "console"}, "second");
    EXPECT_EQ(second.Wait(), 214); // -42
    EXPECT_EQ(second.Stderr(), "Velmora Service is allready working.\n");

    // A switch skips the guard: "Console" is not "console" and ends with -1.
    Child sw(rootA.path(), {Program("velmora"), "Console"}, "switch");
    EXPECT_EQ(sw.Wait(), 255);

    // Another root is another node and runs beside.
    Child b(rootB.path(), {Program("velmora"), "console"}, "b");
    ASSERT_TRUE(WaitForFile(LogPath(rootB.path())));

    a.Signal(SIGQUIT);
    b.Signal(SIGQUIT);
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);

    // Once the first is gone, the root is free again.
    ::unlink(LogPath(rootA.path()).c_str()); // so that its reappearance tells the new run is up
    Child again(rootA.path(), {Program("velmora"), "console"}, "again");
    ASSERT_TRUE(WaitForFile(LogPath(rootA.path())));
    again.Signal(SIGQUIT);
    EXPECT_EQ(again.Wait(), 0) << again.Stderr();
}

TEST(Console, LogLevelFollowsTheSettingsWhileRunning)
{
    velmora_test::TempDir root;
    Child v(root.path(), {Program("velmora"), "console"});
    // The log file exists once logging is set up, with the watcher registered before it.
    ASSERT_TRUE(WaitForFile(LogPath(root.path())));

    ASSERT_EQ(Reg(root.path(), {"add", "daemon_log_level", "-t", "dword", "-d", "4"}), 0);
    std::string log = WaitForLog(root.path(), "daemon_log_level is 4");
    // Started at the default 3: the debug lines of the start were not written.
    EXPECT_EQ(log.find("Launching USB::Driver..."), std::string::npos) << log;

    ASSERT_EQ(Reg(root.path(), {"add", "daemon_log_level", "-t", "dword", "-d", "5"}), 0);
    WaitForLog(root.path(), "daemon_log_level is 5");

    v.Signal(SIGQUIT);
    EXPECT_EQ(v.Wait(), 0);
}

TEST(Console, StandardErrorCopyWhenAsked)
{
    velmora_test::TempDir root;
    ASSERT_EQ(Reg(root.path(), {"add", "daemon_log_stderr", "-t", "dword", "-d", "1"}), 0);
    Child v(root.path(), {Program("velmora"), "console"});
    ASSERT_TRUE(WaitForFile(LogPath(root.path())));
    v.Signal(SIGQUIT);
    EXPECT_EQ(v.Wait(), 0);
    EXPECT_NE(v.Stderr().find("Got signal 3"), std::string::npos) << v.Stderr();
}

TEST(Console, InterruptDumpsAndEndsWithOne)
{
    velmora_test::TempDir root;
    ASSERT_EQ(Reg(root.path(), {"add", "daemon_log_level", "-t", "dword", "-d", "4"}), 0);
    Child v(root.path(), {Program("velmora"), "console"});
    // Signalled once the start is done: the dump path must not land inside an allocation.
    WaitForLog(root.path(), "Launching COM::Driver...");
    v.Signal(SIGINT); // Ctrl+C is a fatal call, not a graceful stop
    EXPECT_EQ(v.Wait(), 1);
    struct stat st {};
    ASSERT_EQ(::stat((root.path() + "/Velmora Team/Velmora/tarnwick.dmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "dumps are private";
}

TEST(Console, NoArgumentFromATerminalIsTheConsoleRun)
{
    velmora_test::TempDir root;
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::string slave = ::ptsname(master);
    Child v(root.path(), {Program("velmora")}, "tty", slave);
    ASSERT_TRUE(v.Started());
    // Only the console run sets up the log at once and stops with 0 on SIGQUIT.
    ASSERT_TRUE(WaitForFile(LogPath(root.path())));
    v.Signal(SIGQUIT);
    EXPECT_EQ(v.Wait(), 0) << v.Stderr();
    ::close(master);
}
