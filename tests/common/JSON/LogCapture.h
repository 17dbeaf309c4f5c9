#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/Core/Logging.h"

namespace velmora_test {

// Records every log line of channel 0 (level, label, formatted message) so a
// test can look for the lines it expects. Installed once for the process.
class LogCapture : public tarnwick::Core::Logging::Writer {
public:
    struct Line {
        int level;
        std::string label;
        std::string text;
    };

    static LogCapture& Get()
    {
        static LogCapture* capture = [] {
            auto* c = new LogCapture;
            tarnwick::Core::Logging::SetLevel(0, 5);
            tarnwick::Core::Logging::AddWriter(c, 0);
            return c;
        }();
        return *capture;
    }

    void Write(int level, const char* label, const char* format, va_list args) override
    {
        char buffer[8192];
        vsnprintf(buffer, sizeof buffer, format, args);
        {
            std::lock_guard<std::mutex> guard(lock);
            lines.push_back({level, label ? label : "", buffer});
        }
        added.notify_all();
    }

    // Waits (at most a minute) until a line with exactly this text was written.
    bool WaitFor(const std::string& text, int timeoutMs = 60000)
    {
        std::unique_lock<std::mutex> guard(lock);
        return added.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
            for (auto& l : lines)
                if (l.text == text)
                    return true;
            return false;
        });
    }

    // The same for a line containing the part.
    bool WaitForPart(const std::string& part, int timeoutMs = 60000)
    {
        std::unique_lock<std::mutex> guard(lock);
        return added.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
            for (auto& l : lines)
                if (l.text.find(part) != std::string::npos)
                    return true;
            return false;
        });
    }

    void Clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        lines.clear();
    }

    std::vector<Line> Lines()
    {
        std::lock_guard<std::mutex> guard(lock);
        return lines;
    }

    // Lines whose text contains the given part.
    std::vector<Line> Find(const std::string& part)
    {
        std::vector<Line> found;
        for (auto& l : Lines())
            if (l.text.find(part) != std::string::npos)
                found.push_back(l);
        return found;
    }

    bool Has(const std::string& text)
    {
        for (auto& l : Lines())
            if (l.text == text)
                return true;
        return false;
    }

private:
    std::mutex lock;
    std::condition_variable added;
    std::vector<Line> lines;
};

} // namespace velmora_test
