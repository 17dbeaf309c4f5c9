/*
 * Runs the crash helper program as a child for each fatal path and checks what the crash handler
 * leaves behind. The expected result is exit code 1 and a tarnwick.dmp with mode 0600 that starts
 * with its header line and holds backtrace, maps and end sections. A segv run must also name the
 * signal and the fault address, and a clean run must write no dump.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <vector>
#include <sstream>
#include <string>

#include "support/TempDir.h"

extern char** environ;

namespace {

// Returns the exit status, the negated signal number when the child was killed (SIGSEGV gives
// -11), or -1000 when spawning fails; any inherited ASAN_OPTIONS is dropped so only the one given
// here applies.
int RunHelper(const std::string& what, const std::string& dir, const char* asanOptions = nullptr)
{
    std::string helper = CRASH_HELPER;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
            envs.emplace_back(*e);
    if (asanOptions)
        envs.push_back(std::string("ASAN_OPTIONS=") + asanOptions);
    std::vector<char*> envp;
    for (auto& s : envs)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {helper.data(), const_cast<char*>(what.c_str()), const_cast<char*>(dir.c_str()), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1000;
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return -WTERMSIG(status);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

class CrashPath : public ::testing::TestWithParam<const char*> {};

TEST_P(CrashPath, WritesDumpAndExitsOne)
{
    velmora_test::TempDir dir;
    std::string what = GetParam();
    const char* asan = nullptr;
    // newfail lets the sanitizer allocator return null instead of failing on its own; stack and
    // segv turn off its alternate signal stack.
    if (what == "newfail")
        asan = "allocator_may_return_null=1";
    else if (what == "stack" || what == "segv")
        asan = "use_sigaltstack=0";
    EXPECT_EQ(RunHelper(what, dir.path(), asan), 1);
    std::string dump = dir / "tarnwick.dmp";
    struct stat st {};
    ASSERT_EQ(::stat(dump.c_str(), &st), 0) << what;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = ReadFile(dump);
    // rfind from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(text.rfind("VELMORA-CRASH-DUMP 1\n", 0), 0u);
    EXPECT_NE(text.find("backtrace:\n"), std::string::npos);
    EXPECT_NE(text.find("maps:\n"), std::string::npos);
    EXPECT_NE(text.find("\nend\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Fatal, CrashPath,
                         ::testing::Values("segv", "abort", "exception", "thread-exception", "pure", "newfail",
                                           "stack", "sigint", "fpe", "ill"));

TEST(CrashHandler, SignalDumpNamesSignalAndAddress)
{
    velmora_test::TempDir dir;
    ASSERT_EQ(RunHelper("segv", dir.path(), "use_sigaltstack=0"), 1);
    std::string text = ReadFile(dir / "tarnwick.dmp");
    EXPECT_NE(text.find("signal=11\n"), std::string::npos);
    // The helper reads from address 16, printed here as 0x and sixteen hex digits.
    EXPECT_NE(text.find("address=0x0000000000000010\n"), std::string::npos);
#if defined(__x86_64__)
    EXPECT_NE(text.find("rip=0x"), std::string::npos);
    EXPECT_NE(text.find("stack:\n0x"), std::string::npos);
#endif
}

TEST(CrashHandler, CleanExitWritesNothing)
{
    velmora_test::TempDir dir;
    EXPECT_EQ(RunHelper("none", dir.path()), 0);
    struct stat st {};
    EXPECT_NE(::stat((dir / "tarnwick.dmp").c_str(), &st), 0);
}
