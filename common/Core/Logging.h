#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <shared_mutex>
#include <string>

namespace tarnwick::Core::Logging {

enum Level { kError = 1, kWarning = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

// Per-statement record: the prettified function name, its channel and the
// channel's threshold at the time the statement runs.
struct Source {
    explicit Source(const char* functionName);
    // For a label prettified once and cached by the statement site.
    Source(const std::string* cachedLabel, int channel = 0);

    std::string ownLabel;
    const char* label;
    int channel;
    int threshold;
};

class Writer {
public:
    virtual ~Writer() = default;
    virtual void Write(int level, const char* label, const char* format, va_list args) = 0;
};

class FileWriter : public Writer {
public:
    FileWriter() = default;
    explicit FileWriter(FILE* stream); // an already open stream, e.g. stderr
    ~FileWriter() override;

    // Opens the file for appending; returns its size, 0 when it could not be opened.
    uint64_t Open(const std::string& path);
    void Write(int level, const char* label, const char* format, va_list args) override;

    uint64_t ByteCount() const { return count.load(std::memory_order_relaxed); }
    bool IsOpen() const;

protected:
    void Close();
    mutable std::shared_mutex lock;
    FILE* fd = nullptr;
    bool ownsStream = true;
    std::atomic<uint64_t> count{0};
};

class RotatingFileWriter : public FileWriter {
public:
    static constexpr uint64_t kMaxSize = 0xA00000;
    static constexpr int kBackups = 5;

    RotatingFileWriter(std::string directory, std::string stem, std::string extension,
                       uint64_t maxSize = kMaxSize);

    void Write(int level, const char* label, const char* format, va_list args) override;
    std::string GetPath() const;
    std::string GetBackupName(int n) const;
    void Rotate();

private:
    void RotateLocked();
    std::string directory, stem, extension;
    uint64_t maxSize;
};

void Error(const Source& src, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Warning(const Source& src, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Info(const Source& src, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Debug(const Source& src, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Trace(const Source& src, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(const Source& src, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

void Dispatch(const Source& src, int level, const char* label, const char* format, va_list args);
int GetLevel(int channel = 0);
void SetLevel(int channel, int threshold);
void AddWriter(Writer* writer, int channel = 0);
FileWriter* GetStderrWriter();
RotatingFileWriter* CreateRotatingFileWriter(const std::string& path);

// Label of a function name as the log shows it: no return type, declaration
// words, argument list or top namespace "tarnwick::".
std::string PrettifyFunctionName(const char* name);
// The same, starting from g++'s __PRETTY_FUNCTION__ text.
std::string LabelFromPrettyFunction(const char* pretty);

// Formats one line head + message exactly as the file writer does (without
// the newline); used by the writer and by tests.
const char* LevelTag(int level);
// Local time as the line shows it, into a caller's buffer (no allocation per line).
void FormatTimestamp(char (&out)[64]);

// Per-thread state read by the line format.
void SetCurrentLoopCounter(const std::atomic<uint8_t>* counter);
uint8_t CurrentLoopCounter();

} // namespace tarnwick::Core::Logging

namespace tarnwick::Core::Tools {
// Name of the calling thread for the log (cut to 127 characters).
void SetThreadName(const char* name);
const char* GetThreadName();
} // namespace tarnwick::Core::Tools

#define TW_LOG_AT(fn, ...)                                                                   \
    do {                                                                                      \
        /* never destroyed: threads may still log while the process exits */                 \
        static const std::string& tw_log_label_ = *new std::string(                            \
            ::tarnwick::Core::Logging::LabelFromPrettyFunction(__PRETTY_FUNCTION__));          \
        ::tarnwick::Core::Logging::Source tw_log_src_(&tw_log_label_);                         \
        ::tarnwick::Core::Logging::fn(tw_log_src_, __VA_ARGS__);                               \
    } while (0)

// Log statements of the calling function.
#define LOG_ERROR(...) TW_LOG_AT(Error, __VA_ARGS__)
#define LOG_WARNING(...) TW_LOG_AT(Warning, __VA_ARGS__)
#define LOG_INFO(...) TW_LOG_AT(Info, __VA_ARGS__)
#define LOG_DEBUG(...) TW_LOG_AT(Debug, __VA_ARGS__)
#define LOG_TRACE(...) TW_LOG_AT(Trace, __VA_ARGS__)
// Log under an explicit name (for free functions named as the log should show them).
#define LOG_AS(name, level, ...)                                                              \
    do {                                                                                      \
        ::tarnwick::Core::Logging::Source tw_log_src_(name);                                  \
        ::tarnwick::Core::Logging::Log(tw_log_src_, level, __VA_ARGS__);                      \
    } while (0)
