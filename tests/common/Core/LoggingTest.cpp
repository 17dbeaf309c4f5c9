/*
 * Tests the logging core. It covers how compiler function signatures are cut down to short labels,
 * the level tags, and the file writer's line layout, size limit and file mode. It also covers the
 * rotating writer's backup names and when it rotates, and how one message reaches several writers
 * through a channel level. Writers are called through WriteTo, which packs its arguments into a
 * va_list. The Recorder writer keeps only the formatted message text, under a mutex, so tests can
 * compare messages by text.
 */
#include "common/Core/Logging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "common/Core/WorkLoop.h"
#include "support/TempDir.h"

namespace L = tarnwick::Core::Logging;
using velmora_test::TempDir;

namespace {

// Each call starts and ends its own va_list around one Write, so a writer never gets a list that
// was already read.
void WriteTo(L::Writer& w, int level, const char* label, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    w.Write(level, label, fmt, args);
    va_end(args);
}

// Lines come back without their newline. A missing file gives an empty vector because the stream
// fails at once.
std::vector<std::string> ReadLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// A missing file counts as size 0 instead of throwing, so tests can check an emptied log and an
// absent one the same way.
uint64_t FileSize(const std::string& path)
{
    std::error_code ec;
    auto s = std::filesystem::file_size(path, ec);
    return ec ? 0 : s;
}

// Level and label are ignored. Messages longer than 255 bytes are cut by vsnprintf to fit the
// buffer.
struct Recorder : L::Writer {
    std::vector<std::string> lines;
    std::mutex m;
    void Write(int, const char*, const char* format, va_list args) override
    {
        char buf[256];
        vsnprintf(buf, sizeof(buf), format, args);
        // Formatting happens before the lock is taken, so only the push into the vector is
        // serialised between threads.
        std::lock_guard<std::mutex> l(m);
        lines.emplace_back(buf);
    }
};

} // namespace

TEST(Prettify, Table)
{
    // The rows fix exact outputs rather than a general rule. The __thiscall and __cdecl rows keep
    // the namespace, and the tarnwick::f and ff rows show that the result depends on how long the
    // kept text is.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"tarnwick::Core::Tools::GetExeDir", "Core::Tools::GetExeDir"},
        {"class tarnwick::Net::Tools", "Net::Tools"},
        {"AddressFromSockAddr", "AddressFromSockAddr"},
        {"", ""},
        {"static void tarnwick::Core::WorkLoop::Worker(void)", "Core::WorkLoop::Worker"},
        {"virtual bool __thiscall tarnwick::IO::Socket::Close(void)", "__thiscall tarnwick::IO::Socket::Close"},
        {"void __cdecl tarnwick::Daemon::Start(void)", "__cdecl tarnwick::Daemon::Start"},
        {"int *tarnwick::f(int)", "tarnwick::f"}, // 11 characters: kept
        {"int *tarnwick::ff(int)", "ff"},
        {"const std::string &tarnwick::Ab::g(void)", "Ab::g"},
        {"tarnwick::Core::WorkLoop::Create(const char *)", "Core::WorkLoop::Create"},
        {"struct tarnwick::Session::Info", "Session::Info"},
        {"tarnwick::", "tarnwick::"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(L::PrettifyFunctionName(c.in), c.out) << c.in;
    // A null name must give an empty label.
    EXPECT_EQ(L::PrettifyFunctionName(nullptr), "");
    // Only the part before "(" is kept, at most 127 characters.
    std::string longName(200, 'a');
    // The 200 letters before "(int)" are all kept by the cut at "(", so the 127-character cap is
    // what sets the size.
    EXPECT_EQ(L::PrettifyFunctionName((longName + "(int)").c_str()).size(), 127u);
}

TEST(Prettify, FromGccPrettyFunction)
{
    // These inputs are GCC-style signatures. Return types may contain spaces and templates, and a
    // name may be followed by a lambda suffix, a "[with ...]" clause or "const". The expected
    // labels drop all of these but keep a class's template arguments, as in X<T>.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"void tarnwick::Core::WorkLoop::Terminate(bool)", "Core::WorkLoop::Terminate"},
        {"static tarnwick::Core::WorkLoop::Ptr tarnwick::Core::WorkLoop::Create(const char*)", "Core::WorkLoop::Create"},
        {"std::map<int, std::basic_string<char> > tarnwick::Net::Tools::Split(const string&)", "Net::Tools::Split"},
        {"tarnwick::Session::NodesManager::Probe()::<lambda()>", "Session::NodesManager::Probe"},
        {"void tarnwick::X<T>::Run() [with T = int]", "X<T>::Run"},
        {"virtual void tarnwick::IO::TransportImpl::Send(const void*, size_t)", "IO::TransportImpl::Send"},
        {"int main(int, char**)", "main"},
        {"const std::string& tarnwick::A::Name() const", "A::Name"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(L::LabelFromPrettyFunction(c.in), c.out) << c.in;
}

TEST(LevelTag, Table)
{
    // Levels 1 and 2 have their own tags. Levels 3 and 5 get three spaces, which keeps the column
    // width. Levels 0 and 6, outside that range, get question marks.
    EXPECT_STREQ(L::LevelTag(1), "ERR");
    EXPECT_STREQ(L::LevelTag(2), "WAR");
    EXPECT_STREQ(L::LevelTag(3), "   ");
    EXPECT_STREQ(L::LevelTag(5), "   ");
    EXPECT_STREQ(L::LevelTag(0), "???");
    EXPECT_STREQ(L::LevelTag(6), "???");
}

TEST(FileWriter, LineFormatOutsideLoopAndUnnamedThread)
{
    TempDir dir;
    std::string path = dir / "x.log";
    // A fresh std::thread has no name set and runs in no work loop, so the name column must fall
    // back to a hex id prefixed with 0x.
    std::thread([&] {
        L::FileWriter w;
        w.Open(path);
        WriteTo(w, 1, "Core::Thing::Do", "value %d and %s", 42, "text");
        WriteTo(w, 4, "Short", "second");
    }).join();
    auto lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 2u);
    const std::string& l = lines[0];
    ASSERT_GT(l.size(), 19u);
    // The first 19 characters are digits, with dots at positions 8 and 15: eight digits, a dot,
    // six digits, a dot, three digits.
    for (size_t i = 0; i < 19; ++i) {
        if (i == 8 || i == 15)
            EXPECT_EQ(l[i], '.') << l;
        else
            EXPECT_TRUE(isdigit(static_cast<unsigned char>(l[i]))) << l;
    }
    EXPECT_EQ(l.substr(19, 5), " ERR ");
    std::string name = l.substr(24, 38);
    size_t start = name.find_first_not_of(' ');
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(name.compare(start, 2, "0x"), 0) << l;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", start + 2), std::string::npos) << l;
    // The label column is 50 wide here: the 15 characters of "Core::Thing::Do" plus 35 spaces of
    // padding, then a space and the message.
    EXPECT_EQ(l.substr(62), " -- Core::Thing::Do" + std::string(35, ' ') + " value 42 and text");
    // The thread name column is right-aligned in 38 characters.
    EXPECT_EQ(lines[0].find(" -- "), 19u + 5u + 38u);
    // The name stays for the thread's later lines.
    EXPECT_EQ(lines[0].substr(24, 38), lines[1].substr(24, 38));
    // On the level-4 line the tag column is all blanks.
    EXPECT_EQ(lines[1].substr(19, 4), "    ");
}

TEST(FileWriter, CounterColumnInsideLoopAndLongNames)
{
    TempDir dir;
    std::string path = dir / "y.log";
    L::FileWriter w;
    w.Open(path);
    // A 45-character loop name is wider than the 38-character column, so the line layout must
    // widen for it.
    auto loop = tarnwick::Core::WorkLoop::Create(std::string(45, 'n').c_str());
    loop->Launch(1);
    // The nine no-ops make the write the loop's tenth operation. The counter column prints 10 in
    // hex as "0A".
    for (int i = 0; i < 9; ++i)
        loop->Post([] {});
    std::string label(60, 'L');
    loop->Perform([&] { WriteTo(w, 3, label.c_str(), "in loop"); }); // 10th operation
    loop->Terminate(false);
    auto lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 1u);
    // Long thread names and labels are written whole and shift the columns.
    EXPECT_NE(lines[0].find(" " + std::string(45, 'n') + " 0A " + label + " in loop"), std::string::npos) << lines[0];
}

TEST(FileWriter, ThreadNameCutTo127)
{
    std::thread([] {
        // This runs on its own thread so the test runner's thread keeps its name. SetThreadName
        // gets 200 characters, and the name read back must be 127.
        tarnwick::Core::Tools::SetThreadName(std::string(200, 't').c_str());
        EXPECT_EQ(std::string(tarnwick::Core::Tools::GetThreadName()), std::string(127, 't'));
    }).join();
}

TEST(FileWriter, OverlongMessageIsCutToBuffer)
{
    TempDir dir;
    std::string path = dir / "z.log";
    L::FileWriter w;
    w.Open(path);
    std::string big(40000, 'm');
    WriteTo(w, 3, "Big", "%s", big.c_str());
    auto lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 1u);
    // The 40000-byte message overflows the 16384-byte line buffer. The line is cut so that the
    // text, its newline and the closing NUL fill the buffer exactly, which leaves 16382 characters
    // to read back.
    EXPECT_EQ(lines[0].size() + 2, 16384u); // line + newline + terminator fill the buffer
    // ByteCount counts what reached the file, and the newline is part of that, so it is one more
    // than the line read back.
    EXPECT_EQ(w.ByteCount(), lines[0].size() + 1);
}

TEST(FileWriter, UnopenablePathDropsLines)
{
    L::FileWriter w;
    // Open returns 0 when the file cannot be created. Writes after that are dropped, so the byte
    // count stays 0.
    EXPECT_EQ(w.Open("/nonexistent-dir/sub/x.log"), 0u);
    WriteTo(w, 1, "X", "dropped");
    EXPECT_EQ(w.ByteCount(), 0u);
}

TEST(FileWriter, LogFileIsNotWorldWritable)
{
    TempDir dir;
    std::string path = dir / "perm.log";
    L::FileWriter w;
    w.Open(path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Bit 0002 is write permission for others, and it must be clear on the new log.
    EXPECT_EQ(st.st_mode & 0002, 0u);
}

TEST(RotatingFileWriter, BackupNames)
{
    TempDir dir;
    L::RotatingFileWriter w(dir.path(), "daemon", ".log");
    // Index 0 is the live file. Backup n puts ".n" between the base name and the extension.
    EXPECT_EQ(w.GetBackupName(0), "daemon.log");
    EXPECT_EQ(w.GetBackupName(1), "daemon.1.log");
    EXPECT_EQ(w.GetBackupName(5), "daemon.5.log");
    EXPECT_EQ(w.GetPath(), dir / "daemon.log");
}

TEST(RotatingFileWriter, RotatesWhenCountExceedsNotWhenEqual)
{
    TempDir dir;
    const uint64_t max = 1000;
    {
        // The live file starts one byte under the limit. The constructor takes its size as the
        // starting byte count without rotating.
        std::ofstream(dir / "daemon.log") << std::string(max - 1, 'x');
    }
    L::RotatingFileWriter w(dir.path(), "daemon", ".log", max);
    EXPECT_EQ(w.ByteCount(), max - 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "daemon.1.log"));
    // Daemon.log is empty afterwards and daemon.1.log exists. So the line was written to the old
    // file first, and rotation happened once the count passed max.
    WriteTo(w, 3, "L", "%s", "a"); // pushes well past max
    EXPECT_TRUE(std::filesystem::exists(dir / "daemon.1.log"));
    EXPECT_EQ(FileSize(dir / "daemon.log"), 0u);
}

TEST(RotatingFileWriter, FullFileRotatesAtCreation)
{
    TempDir dir;
    const uint64_t max = 1000;
    {
        std::ofstream(dir / "daemon.log") << std::string(max, 'x');
    }
    // A file already holding exactly max bytes is rotated by the constructor. The previous test
    // showed that max - 1 bytes is kept.
    L::RotatingFileWriter w(dir.path(), "daemon", ".log", max);
    EXPECT_EQ(FileSize(dir / "daemon.1.log"), max);
    EXPECT_EQ(FileSize(dir / "daemon.log"), 0u);
    EXPECT_EQ(w.ByteCount(), 0u);
}

TEST(RotatingFileWriter, ShiftsFiveBackups)
{
    TempDir dir;
    // Files daemon.log to daemon.5.log each hold "file<n>". After one Rotate, backup n must hold
    // the text that was one position lower.
    for (int n = 0; n <= 5; ++n) {
        std::string name = n == 0 ? "daemon.log" : "daemon." + std::to_string(n) + ".log";
        std::ofstream(dir / name) << "file" << n;
    }
    L::RotatingFileWriter w(dir.path(), "daemon", ".log", 1000);
    w.Rotate();
    for (int n = 1; n <= 5; ++n) {
        std::ifstream in(dir / ("daemon." + std::to_string(n) + ".log"));
        std::string text;
        in >> text;
        EXPECT_EQ(text, "file" + std::to_string(n - 1)) << n;
    }
    EXPECT_EQ(FileSize(dir / "daemon.log"), 0u);
}

TEST(RotatingFileWriter, ConcurrentWritersRotateOnceEachTime)
{
    TempDir dir;
    const uint64_t max = 20000;
    // The writer is created with new and deleted only after every thread has joined. So no write
    // can overlap the destructor, and the files are read only after it has run.
    auto* w = new L::RotatingFileWriter(dir.path(), "daemon", ".log", max);
    // 8 threads write 60 lines each, 480 lines in all, into a 20000-byte limit. The threads meet
    // at every rotation point.
    const int threads = 8, perThread = 60; // about 3 rotations of 100-byte lines
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([w, t] {
            for (int i = 0; i < perThread; ++i)
                WriteTo(*w, 3, "Rotate", "thread %d line %d %s", t, i, std::string(20, 'p').c_str());
        });
    for (auto& t : ts)
        t.join();
    delete w;
    size_t lines = ReadLines(dir / "daemon.log").size();
    for (int n = 1; n <= 5; ++n) {
        std::string backup = dir / ("daemon." + std::to_string(n) + ".log");
        // Which backups exist depends on line lengths, so a missing one is skipped rather than
        // failed.
        if (!std::filesystem::exists(backup))
            continue;
        // Every rotated file went over the limit: no rotation of a nearly empty file.
        EXPECT_GT(FileSize(backup), max) << backup;
        lines += ReadLines(backup).size();
    }
    // The live file and the backups together must hold every one of the 480 lines.
    EXPECT_EQ(lines, size_t(threads * perThread)); // nothing lost
}

TEST(Dispatch, EachWriterGetsItsOwnArgumentList)
{
    // A private channel keeps this test apart from the process's channel 0.
    const int channel = 41;
    Recorder a, b;
    L::AddWriter(&a, channel);
    L::AddWriter(&b, channel);
    L::AddWriter(&b, channel); // not added twice
    // Threshold 3 lets Info through and holds back Debug, so each recorder gets exactly one line.
    L::SetLevel(channel, 3);
    static const std::string label = "Test";
    L::Source src(&label, channel);
    L::Info(src, "%s=%d %s", "answer", 42, "done");
    L::Debug(src, "%s", "filtered");
    ASSERT_EQ(a.lines.size(), 1u);
    ASSERT_EQ(b.lines.size(), 1u);
    // Both writers see the full text, so the list the second writer got was not already read by
    // the first.
    EXPECT_EQ(a.lines[0], "answer=42 done");
    EXPECT_EQ(b.lines[0], "answer=42 done");
}

TEST(Dispatch, ThresholdZeroOrMissingSuppressesErrors)
{
    Recorder r;
    L::AddWriter(&r, 42);
    static const std::string label = "Test";
    L::Source unset(&label, 42);
    // Channel 42 has no level set yet, so even an error is dropped.
    L::Error(unset, "no threshold yet");
    L::SetLevel(42, 0);
    L::Source zero(&label, 42);
    // Threshold 0 also drops errors. Each threshold is tried through a Source made after it was
    // set.
    L::Error(zero, "threshold zero");
    EXPECT_TRUE(r.lines.empty());
    L::SetLevel(42, 1);
    L::Source one(&label, 42);
    L::Error(one, "now");
    L::Warning(one, "not this");
    // At threshold 1 only the error gets through, and the warning is dropped.
    EXPECT_EQ(r.lines, std::vector<std::string>{"now"});
}
