// What the connection makes of the transport's answer to a frame it writes.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "common/Core/WorkLoop.h"
#include "common/JSON/ConnectionImpl.h"

using namespace tarnwick;
using velmora_test::LogCapture;

namespace {

// Reads never complete; a write reports the scripted count and error.
class ScriptedTransport : public IO::Transport {
public:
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
        return SendSync(data, length, e);
    }
    bool Recv(size_t, IO::RecvCallback) override { return true; }
    bool RecvExact(size_t, IO::RecvCallback) override { return true; }
    bool RecvUntil(char, IO::RecvCallback) override { return true; }
    bool RecvUntilChars(const std::string&, IO::RecvCallback) override { return true; }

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
        auto loop = Core::WorkLoop::Create("write-test");
        loop->Launch(1);
        auto transport = std::make_shared<ScriptedTransport>(c.result, c.error);
        auto connection = JSON::CreateConnection(transport, "Bench", "w-");
        auto failed = std::make_shared<std::promise<int>>();
        ASSERT_TRUE(connection->Startup(nullptr, [failed](const std::error_code& e) { failed->set_value(e.value()); },
                                        loop));
        EXPECT_EQ(connection->Send(packet), c.sent);
        {
            std::lock_guard<std::mutex> g(transport->m);
            ASSERT_EQ(transport->frames.size(), 1u);
            EXPECT_EQ(transport->frames[0], JSON::ConnectionImpl::BuildFrame(packet));
        }
        if (*c.line)
            EXPECT_FALSE(log.Find(c.line).empty());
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

} // namespace
