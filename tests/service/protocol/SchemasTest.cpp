/*
 * Checks that has_errors writes each validation finding as an error-level log line on channel 0.
 * It does this by installing a writer that keeps every formatted line. The writer is created once
 * per process and is drained before the first check and by each comparison, so every assertion
 * sees only the lines from the call just made. Messages are built by Hello or by hand and passed
 * with a schema from the protocol header.
 */
#include "service/protocol/Schemas.h"

#include "common/Core/Logging.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <mutex>

namespace {

namespace Logging = tarnwick::Core::Logging;

// Keeps the lines written on channel 0 as "level|label|message".
class CaptureWriter : public Logging::Writer {
public:
    // Formats into a fixed 1024-byte buffer, so longer lines are cut by vsnprintf. A null label is
    // stored as an empty field between the two bars.
    void Write(int level, const char* label, const char* format, va_list args) override
    {
        char buf[1024];
        std::vsnprintf(buf, sizeof(buf), format, args);
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(std::to_string(level) + "|" + (label ? label : "") + "|" + buf);
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> guard(lock);
        // Hands back everything captured so far and leaves the list empty, both under the lock, so
        // no line is lost or seen twice.
        return std::exchange(lines, {});
    }

private:
    std::mutex lock;
    std::vector<std::string> lines;
};

// Built on first use, with channel 0 set to trace level so that no finding is filtered out before
// it reaches the writer.
CaptureWriter& Capture()
{
    // The logger keeps its writers for the life of the process.
    static CaptureWriter* writer = [] {
        auto* w = new CaptureWriter();
        Logging::SetLevel(0, Logging::kTrace);
        Logging::AddWriter(w, 0);
        return w;
    }();
    return *writer;
}

// Builds a hello message. A null proto or ping, or a null tag pointer, leaves that member out
// entirely, which lets a test produce the "is missing" findings.
Json::Value Hello(Json::Value proto, Json::Value ping, const char* tag = "t1")
{
    Json::Value m(Json::objectValue);
    m["cmd"] = "hello";
    if (tag)
        m["tag"] = tag;
    if (!proto.isNull())
        m["proto"] = proto;
    if (!ping.isNull())
        m["ping"] = ping;
    return m;
}

} // namespace

TEST(HasErrors, LogsEveryFindingAtErrorLevel)
{
    using tarnwick::protocolv3::has_errors;
    using tarnwick::protocolv3::HelloSchema;
    using tarnwick::protocolv3::GoodbyeSchema;
    CaptureWriter& capture = Capture();
    capture.Take();
    // Every expected line starts with level 1, the label the logger gives has_errors, and the
    // fixed "***: " marker before the finding text.
    const std::string head = "1|`anonymous-namespace'::has_errors|***: ";

    EXPECT_FALSE(has_errors(Hello(3, 10), HelloSchema()));
    EXPECT_TRUE(capture.Take().empty());

    EXPECT_TRUE(has_errors(Hello(2, 10), HelloSchema()));
    EXPECT_EQ(capture.Take(), std::vector<std::string>{head + "/hello: protocol minValue violation: 2 < 3"});

    EXPECT_TRUE(has_errors(Hello(3, Json::Value()), HelloSchema()));
    EXPECT_EQ(capture.Take(), std::vector<std::string>{head + "/hello: ping is missing (key 'ping')"});

    Json::Value bye(Json::objectValue);
    bye["cmd"] = "goodbye";
    bye["reason"] = 12;
    EXPECT_TRUE(has_errors(bye, GoodbyeSchema()));
    EXPECT_EQ(capture.Take(), std::vector<std::string>{head + "/goodbye: missing meta <tag>"});

    // With no tag and no reason, both findings appear: a missing member is still reported after an
    // earlier text.
    bye.removeMember("reason");
    EXPECT_TRUE(has_errors(bye, GoodbyeSchema()));
    EXPECT_EQ(capture.Take(), (std::vector<std::string>{head + "/goodbye: missing meta <tag>",
                                                        head + "/goodbye: reason is missing (key 'reason')"}));

    // A message text with a conversion in it is logged as it is.
    bye["tag"] = "t";
    bye["reason"] = Json::Value(1.5);
    // A command holding printf conversions must come out verbatim, so the text is logged as data
    // rather than used as a format. Only "wrong command" is reported; once that text is recorded,
    // the real-valued reason is not examined.
    bye["cmd"] = "%s%n";
    EXPECT_TRUE(has_errors(bye, GoodbyeSchema()));
    EXPECT_EQ(capture.Take(), std::vector<std::string>{head + "/goodbye: wrong command %s%n"});
}
