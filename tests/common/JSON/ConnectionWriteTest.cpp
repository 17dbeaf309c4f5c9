// What the connection makes of the transport's answer to a frame it writes.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <json/reader.h>

#include "LogCapture.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/ConnectionImpl.h"

using namespace tarnwick;
using velmora_test::LogCapture;

namespace {

// Reads never complete; a write reports the scripted count and error.
class ScriptedTransport : public IO::Transport {
public:
    // A transport whose synchronous write records each frame, sets the error out-parameter and
    // returns a fixed count. Send returns false, and the receive calls accept but never call back,
    // so no packet ever arrives.
    ScriptedTransport(int result, int error) : result(result), error(error) {}
    void Terminate() override {}
    std::string GetName() override { return "scripted"; }
    int GetKind() override { return IO::kKindTCP; }
    bool IsOpen() override { return true; }
    void GetTraffic(uint64_t& r, uint64_t& s) override { r = s = 0; }
    void SetContext(void*) override {}
    void* GetContext() override { return nullptr; }
    bool Send(const void*, size_t, IO::SendCallback) override { return false; }
    int SendSync(const void* data, size_t length, int& e) override
    {
        std::lock_guard<std::mutex> g(m);
        frames.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
        e = error;
        return result;
    }
    int SendSyncNoError(const void* data, size_t length) override
    {
        int e = 0;
        // Forwards to SendSync with a local error that is dropped, so both write paths record
        // frames the same way.
        return SendSync(data, length, e);
    }
    bool Recv(size_t, IO::RecvCallback) override { return true; }
    bool RecvExact(size_t, IO::RecvCallback) override { return true; }
    bool RecvUntil(char, IO::RecvCallback) override { return true; }
    bool RecvUntilChars(const std::string&, IO::RecvCallback) override { return true; }

    // SendSync and the test both take m before touching frames.
    std::mutex m;
    std::vector<std::vector<uint8_t>> frames;
    const int result, error;
};

TEST(ConnectionWrite, TransportResultsBecomeSendResultsAndFailures)
{
    auto& log = LogCapture::Get();
    Json::Value packet(Json::objectValue);
    packet["cmd"] = "get_status";
    packet["big"] = std::string(5000, 'q'); // compressed on the wire
    struct Case {
        int result, error;
        bool sent;
        const char* line; // expected error line, or empty
        int failure;      // error value given to the failure handler, 0 for none
    } cases[] = {
        {-1, 0, false, "Send failed", 0},       // refused: the link stays up
        {0, 108, false, "Failure: ", 108},      // written short: the link fails
        {123, 0, true, "", 0},                  // written
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        log.Clear();
        // Each case gets its own loop and connection, so a failure in one cannot leak into the
        // next.
        auto loop = Core::WorkLoop::Create("write-test");
        loop->Launch(1);
        auto transport = std::make_shared<ScriptedTransport>(c.result, c.error);
        auto connection = JSON::CreateConnection(transport, "Bench", "w-");
        // The promise is shared so the failure handler owns it for as long as it may run; a second
        // failure would make set_value throw.
        auto failed = std::make_shared<std::promise<int>>();
        ASSERT_TRUE(connection->Startup(nullptr, [failed](const std::error_code& e) { failed->set_value(e.value()); },
                                        loop));
        EXPECT_EQ(connection->Send(packet), c.sent);
        {
            std::lock_guard<std::mutex> g(transport->m);
            ASSERT_EQ(transport->frames.size(), 1u);
            // The recorded bytes equal BuildFrame of the same packet, so Send writes the whole
            // frame in one call.
            EXPECT_EQ(transport->frames[0], JSON::ConnectionImpl::BuildFrame(packet));
        }
        if (*c.line) {
            EXPECT_FALSE(log.Find(c.line).empty());
        }
        auto f = failed->get_future();
        if (c.failure != 0) {
            ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            EXPECT_EQ(f.get(), c.failure);
            // A failed link writes nothing more.
            EXPECT_FALSE(connection->Send(packet));
        } else {
            // Whatever was posted for the loop has run by now.
            EXPECT_TRUE(loop->Perform([] {}));
            EXPECT_NE(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        }
        connection->Shutdown();
        loop->Terminate(true);
    }
}

// Parses with no error output; EXPECT rather than ASSERT because the function returns a value.
Json::Value Parse(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, nullptr)) << text;
    return v;
}

TEST(ConnectionWrite, AnswersGoOutAsTheirCopyWithTheThreeWordsSet)
{
    // Keys around and equal to "cmd", "err" and "tag" in byte order, members
    // of other types under those names, and packets that are not objects.
    const std::string packets[] = {
        R"({})",
        R"(null)",
        R"([1,2])",
        R"("text")",
        R"({"cmd":"old","tag":7,"err":{"x":1}})",
        R"({"":0,"a":1,"cm":2,"cmd":3,"cmda":4,"d":5,"er":6,"errr":7,"s":8,"ta":9,"tagz":10,"zz":11})",
        R"({"Cmd":"upper","TAG":1,"é":"high byte","tag":null})",
        R"({"x_accs":[{"nid":"n1","devices":[{"did":"d1","shared":true}]}],"big":")" + std::string(4000, 'b') +
            R"("})",
    };
    for (const auto& text : packets) {
        SCOPED_TRACE(text);
        const Json::Value packet = Parse(text);
        auto loop = Core::WorkLoop::Create("write-test");
        loop->Launch(1);
        // A result of 1 makes every write count as done.
        auto transport = std::make_shared<ScriptedTransport>(1, 0);
        auto connection = JSON::CreateConnection(transport, "Control", "w-");
        ASSERT_TRUE(connection->Startup(nullptr, nullptr, loop));
        connection->Respond("get_status", "master-3", "OK", packet);
        // A non-object packet is replaced by an empty object; cmd, tag and err then overwrite
        // members of any type under those names, and every other key is kept.
        Json::Value copy = packet.isObject() ? packet : Json::Value(Json::objectValue);
        copy["cmd"] = "get_status";
        copy["tag"] = "master-3";
        copy["err"] = "OK";
        {
            std::lock_guard<std::mutex> g(transport->m);
            ASSERT_EQ(transport->frames.size(), 1u);
            // Whole frames are compared, so the three words must sit where byte order puts them
            // among keys like "cm", "cmda" and "errr", and the 4000-byte member takes the
            // compressed form.
            EXPECT_EQ(transport->frames[0], JSON::ConnectionImpl::BuildFrame(copy));
        }
        connection->Shutdown();
        loop->Terminate(true);
    }
}

} // namespace
