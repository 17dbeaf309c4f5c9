/*
 * Implements the logging core. A process-wide registry maps each channel to a threshold and a set
 * of writers. Error, Warning, Info, Debug, Trace and Log drop a line whose level is above the
 * Source's threshold; otherwise they hand the format and arguments to every writer of the Source's
 * channel. FileWriter formats one line with a timestamp, level tag, thread name, optional loop
 * counter and label, and appends it to a stdio stream. RotatingFileWriter adds size tracking and
 * moves the file into numbered backups when it grows past its limit. Labels are derived from
 * compiler function names, and thread names live in thread-local storage.
 */
#include "common/Core/Logging.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

namespace tarnwick::Core::Logging {

namespace {

// The shared lock is taken for dispatching and for reading levels, the exclusive lock for changes.
// Writers are held as raw pointers in a set, so adding one twice to a channel has no effect.
struct Registry {
    std::shared_mutex lock;
    std::map<int, int> thresholds;
    std::map<int, std::set<Writer*>> writers;
};

Registry& GetRegistry()
{
    static Registry* registry = new Registry(); // never destroyed: lines may come from late threads
    return *registry;
}

// Per-thread pointer to a loop's counter, set by SetCurrentLoopCounter; while it is null, lines
// show "--" instead of a counter.
thread_local const std::atomic<uint8_t>* t_loopCounter = nullptr;
thread_local char t_threadName[128] = {0};

constexpr size_t kLineBuffer = 16384;

bool StartsWith(const char* s, const char* prefix)
{
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

} // namespace

void SetCurrentLoopCounter(const std::atomic<uint8_t>* counter)
{
    t_loopCounter = counter;
}

uint8_t CurrentLoopCounter()
{
    return t_loopCounter ? t_loopCounter->load(std::memory_order_relaxed) : 0;
}

// threshold is read once here, so a later SetLevel does not reach an existing Source. An unset
// channel gives 0, which lets no level through.
Source::Source(const char* functionName)
    : ownLabel(PrettifyFunctionName(functionName)), label(ownLabel.c_str()), channel(0), threshold(GetLevel(0))
{
}

// Borrows the caller's string, so cachedLabel must outlive the Source.
Source::Source(const std::string* cachedLabel, int ch)
    : label(cachedLabel->c_str()), channel(ch), threshold(GetLevel(ch))
{
}

// If the first '(' comes before the first blank, there is no return type and nothing is stripped.
// Otherwise "static ", "virtual " and "const " are each dropped once when more text follows, then
// everything through the next blank, then a leading '*' or '&'. For "virtual void
// tarnwick::Central::WebApi::Handle(int)" the result is cut at '(' and loses the namespace prefix,
// giving "Central::WebApi::Handle".
std::string PrettifyFunctionName(const char* input)
{
    if (!input || !*input)
        return std::string();
    const char* firstBlank = std::strchr(input, ' ');
    const char* firstParen = std::strchr(input, '(');
    const char* p = input;
    if (!(firstBlank && firstParen && firstParen < firstBlank)) {
        auto strip = [&p](const char* word, size_t more) {
            if (std::strlen(p) > more && StartsWith(p, word))
                p += std::strlen(word);
        };
        strip("static ", 8);
        strip("virtual ", 9);
        strip("const ", 7);
        if (const char* blank = std::strchr(p, ' '))
            p = blank + 1;
        if (std::strlen(p) > 2 && *p == '*')
            ++p;
        if (std::strlen(p) > 2 && *p == '&')
            ++p;
    }
    std::string out;
    if (firstParen) {
        const char* paren = std::strchr(p, '(');
        size_t len = paren ? static_cast<size_t>(paren - p) : std::strlen(p);
        // Names are cut at 127 bytes; when the input has no '(' at all, the whole remainder is
        // kept.
        if (len > 127)
            len = 127;
        out.assign(p, len);
    } else {
        out.assign(p);
    }
    auto stripOut = [&out](const char* word, size_t more) {
        if (out.size() > more && out.compare(0, std::strlen(word), word) == 0)
            out.erase(0, std::strlen(word));
    };
    stripOut("class ", 7);
    stripOut("struct ", 8);
    stripOut("tarnwick::", 11);
    return out;
}

std::string LabelFromPrettyFunction(const char* pretty)
{
    // g++ writes "ret ns::Class<T, U>::fn(args) [with ...]" and lambdas as
    // "ns::Class::fn()::<lambda()>". Reduce it to "ns::Class::fn(" so that the
    // qualified-name rules apply; blanks inside template arguments don't count.
    if (!pretty || !*pretty)
        return std::string();
    std::string s(pretty);
    int depth = 0;
    size_t paren = std::string::npos;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '<')
            ++depth;
        else if (c == '>' && depth > 0)
            --depth;
        else if (c == '(' && depth == 0) {
            // "operator()" keeps its own parentheses out of the name.
            if (i >= 8 && s.compare(i - 8, 8, "operator") == 0 && i + 1 < s.size() && s[i + 1] == ')') {
                // Skips the ')' of "operator()" so that the search goes on to the '(' of the
                // argument list.
                ++i;
                continue;
            }
            paren = i;
            break;
        }
    }
    std::string head = paren == std::string::npos ? s : s.substr(0, paren);
    // The name starts after the last blank outside template arguments.
    depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < head.size(); ++i) {
        char c = head[i];
        if (c == '<')
            ++depth;
        else if (c == '>' && depth > 0)
            --depth;
        else if (c == ' ' && depth == 0) {
            // "operator new" and conversion operators keep their blank.
            if (i >= 8 && head.compare(i - 8, 8, "operator") == 0)
                continue;
            start = i + 1;
        }
    }
    std::string name = head.substr(start);
    while (!name.empty() && (name[0] == '*' || name[0] == '&'))
        name.erase(0, 1);
    // The '(' marks where the name ends for PrettifyFunctionName; "void
    // tarnwick::Core::X::Run(int)" comes out as "Core::X::Run".
    name += '(';
    return PrettifyFunctionName(name.c_str());
}

// Three-letter tags keep the columns aligned; levels 3 to 5 share a blank tag.
const char* LevelTag(int level)
{
    switch (level) {
    case 1:
        return "ERR";
    case 2:
        return "WAR";
    case 3:
    case 4:
    case 5:
        return "   ";
    default:
        return "???";
    }
}

// Local time in the shape YYYYMMDD.hhmmss.mmm, with the milliseconds taken from the same clock
// reading.
void FormatTimestamp(char (&out)[64])
{
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::snprintf(out, sizeof(out), "%04d%02d%02d.%02d%02d%02d.%03ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// Wraps a stream it does not own: Close only forgets it and never closes it.
FileWriter::FileWriter(FILE* stream) : fd(stream), ownsStream(false) {}

FileWriter::~FileWriter()
{
    Close();
}

// Takes no lock itself; RotateLocked calls it with the exclusive lock held.
void FileWriter::Close()
{
    if (fd && ownsStream)
        std::fclose(fd);
    fd = nullptr;
}

bool FileWriter::IsOpen() const
{
    std::shared_lock<std::shared_mutex> l(lock);
    return fd != nullptr;
}

// Aborts when a stream is already open. Returns the file's size to start the byte count, and 0
// both on failure and for an empty file; IsOpen tells the two apart.
uint64_t FileWriter::Open(const std::string& path)
{
    if (fd != nullptr) {
        std::fprintf(stderr, "Assertion failed: m_fd == NULL\n");
        std::abort();
    }
    // Logs are never world-writable (nor world-readable: they name nodes and hosts).
    int raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (raw < 0)
        return 0;
    ::fchmod(raw, 0640);
    // The fchmod above sets the mode for a file that already existed too, since open's mode
    // applies only on creation and is reduced by the umask.
    FILE* f = ::fdopen(raw, "a");
    if (!f) {
        ::close(raw);
        return 0;
    }
    struct stat st {};
    if (::fstat(raw, &st) != 0) {
        std::fclose(f);
        return 0;
    }
    fd = f;
    ownsStream = true;
    return static_cast<uint64_t>(st.st_size);
}

void FileWriter::Write(int level, const char* label, const char* format, va_list args)
{
    // A thread that never called SetThreadName is named by its kernel thread id in hex, stored on
    // first use.
    char* name = t_threadName;
    if (name[0] == '\0')
        std::snprintf(name, sizeof(t_threadName), "0x%x", static_cast<unsigned>(::syscall(SYS_gettid)));
    uint8_t counter = CurrentLoopCounter();

    // Only a shared lock is taken, so lines from many threads are written concurrently under
    // stdio's own stream locking; rotation takes the lock exclusively.
    std::shared_lock<std::shared_mutex> guard(lock);
    if (!fd)
        return;
    char ts[64];
    FormatTimestamp(ts);
    char buf[kLineBuffer];
    int head;
    // Columns: timestamp, tag, thread name right-aligned to 38, loop counter as two hex digits or
    // "--", and label left-aligned to 50.
    if (counter != 0)
        head = std::snprintf(buf, sizeof(buf), "%s %s %38s %.2hhX %-50s ", ts, LevelTag(level), name,
                             counter, label ? label : "");
    else
        head = std::snprintf(buf, sizeof(buf), "%s %s %38s -- %-50s ", ts, LevelTag(level), name,
                             label ? label : "");
    if (head < 0)
        return;
    size_t used = static_cast<size_t>(head);
    // snprintf returns the length it wanted, not what fit; capping keeps two bytes free for the
    // newline and the terminator.
    if (used > sizeof(buf) - 2)
        used = sizeof(buf) - 2;
    size_t room = sizeof(buf) - used - 1; // leaves space for "\n" and the terminator
    int msg = std::vsnprintf(buf + used, room, format ? format : "", args);
    if (msg > 0)
        used += static_cast<size_t>(msg) < room ? static_cast<size_t>(msg) : room - 1;
    buf[used++] = '\n';
    buf[used] = '\0';
    // count grows only by fully written lines, and it drives rotation.
    if (std::fwrite(buf, 1, used, fd) == used)
        count.fetch_add(used, std::memory_order_relaxed);
    std::fflush(fd);
}

// A file already at or above maxSize is rotated at once.
RotatingFileWriter::RotatingFileWriter(std::string dir, std::string st, std::string ext, uint64_t max)
    : directory(std::move(dir)), stem(std::move(st)), extension(std::move(ext)), maxSize(max)
{
    uint64_t size = Open(GetPath());
    count.store(size);
    if (size >= maxSize) {
        std::unique_lock<std::shared_mutex> guard(lock);
        RotateLocked();
    }
}

// 0 is the live file, and n gives stem.n.ext, such as "central.2.log".
std::string RotatingFileWriter::GetBackupName(int n) const
{
    if (n == 0)
        return stem + extension;
    return stem + "." + std::to_string(n) + extension;
}

std::string RotatingFileWriter::GetPath() const
{
    return (std::filesystem::path(directory) / (stem + extension)).string();
}

void RotatingFileWriter::Write(int level, const char* label, const char* format, va_list args)
{
    FileWriter::Write(level, label, format, args);
    // The base Write's shared lock is released before the exclusive one is taken here.
    if (count.load(std::memory_order_relaxed) > maxSize) {
        std::unique_lock<std::shared_mutex> guard(lock);
        // Another thread may have rotated while this one waited for the lock.
        if (count.load(std::memory_order_relaxed) > maxSize)
            RotateLocked();
    }
}

void RotatingFileWriter::Rotate()
{
    std::unique_lock<std::shared_mutex> guard(lock);
    RotateLocked();
}

// The caller holds the exclusive lock. From the oldest down, each backup n is removed and n-1 is
// renamed onto it, so n = 1 moves the live file to backup 1 and the oldest backup is dropped.
// symlink_status lets dangling links be handled too. If the live file is still there, such as
// after a failed rename, it is truncated. The byte count restarts from the reopened file's size.
void RotatingFileWriter::RotateLocked()
{
    namespace fs = std::filesystem;
    Close();
    std::error_code ec;
    fs::path dir(directory);
    for (int n = kBackups; n >= 1; --n) {
        fs::path older = dir / GetBackupName(n);
        fs::path newer = dir / GetBackupName(n - 1);
        if (fs::exists(fs::symlink_status(older, ec)))
            fs::remove(older, ec);
        if (fs::exists(fs::symlink_status(newer, ec)))
            fs::rename(newer, older, ec);
    }
    fs::path live = dir / GetBackupName(0);
    if (fs::exists(fs::symlink_status(live, ec))) {
        if (FILE* f = std::fopen(live.c_str(), "wb"))
            std::fclose(f);
    }
    count.store(Open(live.string()));
}

// Writers run with the registry's shared lock held, so AddWriter and SetLevel wait for any lines
// in progress.
void Dispatch(const Source& src, int level, const char* label, const char* format, va_list args)
{
    Registry& r = GetRegistry();
    std::shared_lock<std::shared_mutex> guard(r.lock);
    auto it = r.writers.find(src.channel);
    if (it == r.writers.end())
        return;
    for (Writer* w : it->second) {
        // Each writer consumes its own copy of the argument list.
        va_list copy;
        va_copy(copy, args);
        w->Write(level, label, format, copy);
        va_end(copy);
    }
}

// The threshold is tested before any formatting: a Source with threshold 3 passes Error, Warning
// and Info and drops Debug and Trace.
#define TW_LOG_BODY(lvl)                                                                      \
    if (src.threshold < (lvl))                                                                \
        return;                                                                               \
    va_list args;                                                                             \
    va_start(args, format);                                                                   \
    Dispatch(src, (lvl), src.label, format, args);                                            \
    va_end(args);

void Error(const Source& src, const char* format, ...) { TW_LOG_BODY(1) }
void Warning(const Source& src, const char* format, ...) { TW_LOG_BODY(2) }
void Info(const Source& src, const char* format, ...) { TW_LOG_BODY(3) }
void Debug(const Source& src, const char* format, ...) { TW_LOG_BODY(4) }
void Trace(const Source& src, const char* format, ...) { TW_LOG_BODY(5) }
void Log(const Source& src, int level, const char* format, ...) { TW_LOG_BODY(level) }

int GetLevel(int channel)
{
    Registry& r = GetRegistry();
    std::shared_lock<std::shared_mutex> guard(r.lock);
    auto it = r.thresholds.find(channel);
    return it == r.thresholds.end() ? 0 : it->second;
}

void SetLevel(int channel, int threshold)
{
    Registry& r = GetRegistry();
    std::unique_lock<std::shared_mutex> guard(r.lock);
    r.thresholds[channel] = threshold;
}

// The registry keeps the raw pointer, so the writer has to stay alive for as long as lines can be
// dispatched to it.
void AddWriter(Writer* writer, int channel)
{
    Registry& r = GetRegistry();
    std::unique_lock<std::shared_mutex> guard(r.lock);
    r.writers[channel].insert(writer);
}

FileWriter* GetStderrWriter()
{
    // Created once and never freed; it does not own stderr.
    static FileWriter* writer = new FileWriter(stderr);
    return writer;
}

// Splits the path into directory, stem and extension, so "logs/central.log" gives "logs",
// "central" and ".log". The caller owns the returned writer.
RotatingFileWriter* CreateRotatingFileWriter(const std::string& path)
{
    std::filesystem::path p(path);
    return new RotatingFileWriter(p.parent_path().string(), p.stem().string(), p.extension().string());
}

} // namespace tarnwick::Core::Logging

namespace tarnwick::Core::Tools {

// Aborts on a null or empty name. The log name keeps up to 127 bytes, and the kernel's thread name
// is cut to 15 characters plus the terminator. Only the calling thread is renamed.
void SetThreadName(const char* name)
{
    size_t len = name ? std::strlen(name) : 0;
    if (!(len > 0)) {
        std::fprintf(stderr, "Assertion failed: len > 0\n");
        std::abort();
    }
    char* buf = Logging::t_threadName;
    std::memset(buf, 0, sizeof(Logging::t_threadName));
    std::strncpy(buf, name, sizeof(Logging::t_threadName) - 1);
    // The kernel's name (15 characters) helps debuggers and top.
    char shortName[16];
    std::strncpy(shortName, name, 15);
    shortName[15] = '\0';
    pthread_setname_np(pthread_self(), shortName);
}

const char* GetThreadName()
{
    return Logging::t_threadName;
}

} // namespace tarnwick::Core::Tools
