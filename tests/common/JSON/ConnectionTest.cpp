/*
 * Drives a JSON connection against a raw peer over a loopback link. The tests cover frame layout
 * and the compression threshold, matching of acknowledgements and answers to requests by tag,
 * dispatch of incoming requests, masked logging, refused or failed sends, shutdown, malformed
 * frames and keep-alive. Each test builds a Link whose connection talks to a peer that reads and
 * writes packets or raw frames, and whose events object records acks, answers, error-handler
 * calls, incoming requests and link failures. Results arrive asynchronously, so tests wait with
 * WaitFor and read recorded state through Read.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <thread>

#include "common/JSON/ConnectionImpl.h"
#include "common/JSON/LinkKit.h"
#include "common/JSON/LogCapture.h"
#include "common/JSON/ValueTools.h"

using namespace tarnwick;
using namespace tarnwick::JSON;
using velmora_test::Link;
using velmora_test::LogCapture;
using velmora_test::Packet;
using velmora_test::RawPeer;

namespace {

uint32_t LengthOf(const std::vector<uint8_t>& frame)
{
    // Frames start with a four-byte little-endian length. frame[3] is widened to uint32_t before
    // the 24-bit shift because a uint8_t promotes to int, and shifting a byte of 0x80 or more into
    // the sign bit would overflow.
    return frame[0] | frame[1] << 8 | frame[2] << 16 | static_cast<uint32_t>(frame[3]) << 24;
}

} // namespace

TEST(ConnectionFrame, CompressesOnlyAbove2048CborBytes)
{
    // {"cmd": text of n bytes}: 8 bytes of CBOR around the text for 256 <= n < 65536.
    for (size_t cborSize : {size_t(300), size_t(2048), size_t(2049), size_t(60000)}) {
        Json::Value p(Json::objectValue);
        p["cmd"] = std::string(cborSize - 8, 'x');
        std::vector<uint8_t> cbor;
        CborEncode(p, cbor);
        ASSERT_EQ(cbor.size(), cborSize);

        auto frame = ConnectionImpl::BuildFrame(p);
        // The length counts everything after itself: one format byte, then the body.
        ASSERT_EQ(LengthOf(frame), frame.size() - 4);
        if (cborSize <= kCompressAbove) {
            EXPECT_EQ(frame[4], 3);
            EXPECT_EQ(LengthOf(frame), 1 + cborSize);
            // Format 3 carries the CBOR bytes unchanged from offset 5, after the length and the
            // format byte.
            EXPECT_TRUE(std::equal(cbor.begin(), cbor.end(), frame.begin() + 5));
        } else {
            // Format 4 carries a zlib stream; only the value it inflates to is compared, not the
            // compressed bytes.
            EXPECT_EQ(frame[4], 4);
            Json::Value back;
            std::string err;
            ASSERT_TRUE(ZlibInflate(frame.data() + 5, frame.size() - 5, back, err)) << err;
            EXPECT_EQ(back, p);
        }
    }
}

TEST(Connection, RequestAckAndAnswerOverLoopback)
{
    Link link("Master", "master-");
    auto& ev = link.events;
    link.connection->RequestWithAck(Packet("login"), ev.OnAck("a"), ev.OnResponse("a"), ev.OnError("a"));
    Json::Value sent;
    ASSERT_TRUE(link.peer->ReadPacket(sent));
    EXPECT_EQ(sent["cmd"].asString(), "login");
    // Generated tags are the Link's prefix "master-" followed by a counter that starts at 0.
    EXPECT_EQ(sent["tag"].asString(), "master-0");

    // An err of exactly "ACK" only acknowledges: the ack handler runs and the request waits for
    // its final answer.
    ASSERT_TRUE(link.peer->WritePacket(Packet("login", "master-0", "ACK")));
    ASSERT_TRUE(ev.WaitFor([&] { return ev.acks.size() == 1; }));
    // Still pending after the acknowledgement; "ok" in any case completes it.
    Json::Value final = Packet("login", "master-0", "ok");
    final["nid"] = "n1";
    ASSERT_TRUE(link.peer->WritePacket(final));
    ASSERT_TRUE(ev.WaitFor([&] { return ev.responses.size() == 1; }));
    EXPECT_EQ(ev.Read([&] { return ev.responses[0]["nid"].asString(); }), "n1");
    // The log shows the ack handler ran before the response handler, each once.
    EXPECT_EQ(ev.Read([&] { return ev.log; }), (std::vector<std::string>{"ack:a", "ok:a"}));

    // Generated tags count on; a caller's tag is used as given and does not advance the counter.
    link.connection->Request(Packet("x", "mine"), ev.OnResponse("b"), ev.OnError("b"));
    link.connection->Request(Packet("y"), ev.OnResponse("c"), ev.OnError("c"));
    Json::Value p1, p2;
    ASSERT_TRUE(link.peer->ReadPacket(p1));
    ASSERT_TRUE(link.peer->ReadPacket(p2));
    EXPECT_EQ(p1["tag"].asString(), "mine");
    EXPECT_EQ(p2["tag"].asString(), "master-1");
    // Answers to our own requests are not dispatched as incoming requests, and the link has not
    // failed.
    EXPECT_TRUE(ev.Read([&] { return ev.requests.empty() && ev.failures.empty(); }));
}

// An answer completes a request by its err word: OK, Ok and ok reach the response handler, and any
// other word reaches the error handler with that word. "ACK" acknowledges only when exact and when
// an ack handler was given.
TEST(Connection, FinalAnswersByErrorWord)
{
    struct Case {
        const char* err;
        bool withAck;
        const char* expect;
    };
    const Case cases[] = {
        {"OK", false, "ok:r"},
        {"Ok", false, "ok:r"},
        {"denied", false, "err:r:denied"},
        {"ack", true, "err:r:ack"},   // only the exact "ACK" acknowledges
        {"ACK", false, "err:r:ACK"},  // no ack handler: the ACK is the final answer
    };
    for (const auto& c : cases) {
        Link link;
        auto& ev = link.events;
        if (c.withAck)
            link.connection->RequestWithAck(Packet("cmd1"), ev.OnAck("r"), ev.OnResponse("r"), ev.OnError("r"));
        else
            link.connection->Request(Packet("cmd1"), ev.OnResponse("r"), ev.OnError("r"));
        Json::Value sent;
        ASSERT_TRUE(link.peer->ReadPacket(sent));
        ASSERT_TRUE(link.peer->WritePacket(Packet("cmd1", sent["tag"].asString(), c.err)));
        ASSERT_TRUE(ev.WaitFor([&] { return !ev.log.empty(); })) << c.err;
        EXPECT_EQ(ev.Read([&] { return ev.log; }), std::vector<std::string>{c.expect}) << c.err;
        // Done: a repeated answer is just an incoming packet.
        ASSERT_TRUE(link.peer->WritePacket(Packet("cmd1", sent["tag"].asString(), c.err)));
        ASSERT_TRUE(ev.WaitFor([&] { return ev.requests.size() == 1; })) << c.err;
        EXPECT_EQ(ev.Read([&] { return ev.log.size(); }), 1u);
    }
}

TEST(Connection, TaggedPacketWithoutErrKeepsOurRequestPending)
{
    Link link;
    auto& ev = link.events;
    link.connection->Request(Packet("get"), ev.OnResponse("r"), ev.OnError("r"));
    Json::Value sent;
    ASSERT_TRUE(link.peer->ReadPacket(sent));
    const std::string tag = sent["tag"].asString();

    // The peer's own request that reuses our tag is its request, not our answer.
    ASSERT_TRUE(link.peer->WritePacket(Packet("peer_cmd", tag)));
    ASSERT_TRUE(ev.WaitFor([&] { return ev.requests.size() == 1; }));
    EXPECT_EQ(ev.Read([&] { return ev.requests[0].cmd + "/" + ev.requests[0].tag; }), "peer_cmd/" + tag);

    // Our request is still there for its real answer.
    ASSERT_TRUE(link.peer->WritePacket(Packet("get", tag, "OK")));
    ASSERT_TRUE(ev.WaitFor([&] { return ev.responses.size() == 1; }));
}

TEST(Connection, IncomingRequestsAndUnstoredRequests)
{
    auto& log = LogCapture::Get();
    Link link;
    auto& ev = link.events;
    log.Clear();
    // Without a tag: logged, then handed over with an empty tag.
    ASSERT_TRUE(link.peer->WritePacket(Packet("hello")));
    ASSERT_TRUE(ev.WaitFor([&] { return ev.requests.size() == 1; }));
    EXPECT_EQ(ev.Read([&] { return ev.requests[0].tag; }), "");
    EXPECT_TRUE(log.Has("Tag is empty"));

    // A request without a response handler is sent but not stored.
    link.connection->Request(Packet("fire"), nullptr, ev.OnError("f"));
    Json::Value sent;
    ASSERT_TRUE(link.peer->ReadPacket(sent));
    ASSERT_TRUE(link.peer->WritePacket(Packet("fire", sent["tag"].asString(), "OK")));
    ASSERT_TRUE(ev.WaitFor([&] { return ev.requests.size() == 2; }));
    EXPECT_EQ(ev.Read([&] { return ev.requests[1].cmd; }), "fire");
    EXPECT_TRUE(ev.Read([&] { return ev.log.empty(); }));

    // JSON text frames (any format byte but 3 and 4) are read too.
    for (uint8_t format : {uint8_t(0), uint8_t(1), uint8_t(5), uint8_t(255)}) {
        std::string text = "{\"cmd\":\"j\",\"tag\":\"x" + std::to_string(format) + "\"}";
        ASSERT_TRUE(link.peer->Write(RawPeer::FrameOf(format, std::vector<uint8_t>(text.begin(), text.end()))));
    }
    // Six requests in all: hello, fire and the four JSON frames, the last tagged x255.
    ASSERT_TRUE(ev.WaitFor([&] { return ev.requests.size() == 6; }));
    EXPECT_EQ(ev.Read([&] { return ev.requests[5].tag; }), "x255");
}

TEST(Connection, RespondCopiesWordsAndLogsMaskedPasswords)
{
    auto& log = LogCapture::Get();
    Link link("Control");
    Json::Value body(Json::objectValue);
    // Masking in the log goes by exact lower-case key names inside objects: "proxy_passwd" and the
    // nested "password" are hidden, numbers included, while "Password" and "passwd" inside an
    // array element still show.
    body["proxy_passwd"] = "secret1";
    body["inner"]["password"] = 1234;
    body["Password"] = "shown";
    body["list"][0]["passwd"] = "in-array";
    body["cmd"] = "overwritten";
    log.Clear();
    // The body's own "cmd" is replaced by the command given; tag and err are set the same way.
    link.connection->Respond("set_proxy", "t9", "OK", body);
    Json::Value sent;
    ASSERT_TRUE(link.peer->ReadPacket(sent));
    EXPECT_EQ(sent["cmd"].asString(), "set_proxy");
    EXPECT_EQ(sent["tag"].asString(), "t9");
    EXPECT_EQ(sent["err"].asString(), "OK");
    // What goes out is never masked.
    EXPECT_EQ(sent["proxy_passwd"].asString(), "secret1");
    EXPECT_EQ(sent["inner"]["password"].asInt(), 1234);

    auto lines = log.Find("Responding Control {t9} with 'OK': ");
    ASSERT_EQ(lines.size(), 1u);
    // The log label joins the command and the connection's name.
    EXPECT_EQ(lines[0].label, "JSON:[set_proxy]:Control");
    const std::string& text = lines[0].text;
    EXPECT_EQ(text.find("secret1"), std::string::npos);
    EXPECT_EQ(text.find("1234"), std::string::npos);
    EXPECT_NE(text.find("shown"), std::string::npos);
    EXPECT_NE(text.find("in-array"), std::string::npos);

    // Incoming packets are masked in the log and dispatched unchanged.
    Json::Value in = Packet("proxy", "p1");
    in["proxy_passwd"] = "secret2";
    log.Clear();
    ASSERT_TRUE(link.peer->WritePacket(in));
    auto& ev = link.events;
    ASSERT_TRUE(ev.WaitFor([&] { return ev.requests.size() == 1; }));
    EXPECT_EQ(ev.Read([&] { return ev.requests[0].packet["proxy_passwd"].asString(); }), "secret2");
    auto got = log.Find("Got request from Control {p1}: ");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text.find("secret2"), std::string::npos);

    // Bare packets use the short forms.
    log.Clear();
    // A null body gives the short log form, with no packet text after the err word.
    link.connection->Respond("bye", "t10", "ERR", Json::Value());
    ASSERT_TRUE(link.peer->ReadPacket(sent));
    EXPECT_TRUE(log.Has("Responding Control {t10} with 'ERR'"));
}

TEST(Connection, UnsendableRequestsReportTheirFailure)
{
    auto& log = LogCapture::Get();
    {
        // Not started: nothing is sent and the error handler says so.
        Link link("Master", "t-", false);
        auto& ev = link.events;
        link.connection->Request(Packet("a"), ev.OnResponse("a"), ev.OnError("a"));
        EXPECT_EQ(ev.Read([&] { return ev.log; }), std::vector<std::string>{"err:a:transport is dead"});
        EXPECT_TRUE(log.Has("No more requests: transport is offline."));
        EXPECT_FALSE(link.connection->Send(Packet("b")));
        // Nothing reaches the peer within 50 ms.
        EXPECT_FALSE(link.peer->Readable(50));
    }
    {
        // A tag already pending: the second request fails, the first stays.
        Link link;
        auto& ev = link.events;
        link.connection->Request(Packet("a", "same"), ev.OnResponse("1"), ev.OnError("1"));
        log.Clear();
        // A tag still pending refuses the new request and calls its error handler; the earlier
        // request keeps the tag and is answered normally at the end.
        link.connection->Request(Packet("a", "same"), ev.OnResponse("2"), ev.OnError("2"));
        ASSERT_TRUE(ev.WaitFor([&] { return ev.log.size() == 1; }));
        EXPECT_EQ(ev.Read([&] { return ev.log[0]; }), "err:2:request storing failed");
        EXPECT_TRUE(log.Has("Request with tag 'same' is already stored"));
        EXPECT_TRUE(log.Has("request storing failed."));
        // A packet without "cmd" is refused the same way.
        link.connection->Request(Json::Value(Json::objectValue), ev.OnResponse("3"), ev.OnError("3"));
        ASSERT_TRUE(ev.WaitFor([&] { return ev.log.size() == 2; }));
        EXPECT_EQ(ev.Read([&] { return ev.log[1]; }), "err:3:request storing failed");
        ASSERT_TRUE(link.peer->WritePacket(Packet("a", "same", "OK")));
        ASSERT_TRUE(ev.WaitFor([&] { return ev.log.size() == 3; }));
        EXPECT_EQ(ev.Read([&] { return ev.log[2]; }), "ok:1");
    }
    {
        // The write fails: the request is taken back and its error handler runs.
        Link link;
        auto& ev = link.events;
        // After Terminate the write fails once the request is stored; the request is removed and
        // its error handler runs asynchronously.
        link.transport->Terminate();
        link.connection->Request(Packet("late"), ev.OnResponse("l"), ev.OnError("l"));
        ASSERT_TRUE(ev.WaitFor([&] { return !ev.log.empty(); }));
        EXPECT_EQ(ev.Read([&] { return ev.log[0]; }), "err:l:transport is dead");
    }
}

TEST(Connection, ShutdownEndsPendingRequestsOutsideItsLock)
{
    Link link;
    auto& ev = link.events;
    std::vector<std::string> order;
    std::thread::id caller = std::this_thread::get_id();
    bool onCaller = true;
    // Tags are given out of order, yet the handlers run in tag order t-a, t-b, t-c, each with
    // "transport is dead" and an empty object, all on the thread that calls Shutdown.
    for (const char* tag : {"t-b", "t-a", "t-c"}) {
        link.connection->Request(Packet("q", tag), ev.OnResponse(tag),
                                 [&, tag](const std::string& err, const Json::Value& p) {
                                     order.push_back(std::string(tag) + ":" + err + ":" + p.toStyledString());
                                     onCaller = onCaller && std::this_thread::get_id() == caller;
                                     // Re-entering the connection from an error handler must not deadlock.
                                     link.connection->Request(Packet("again"), nullptr, nullptr);
                                 });
    }
    link.connection->Shutdown();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], "t-a:transport is dead:{}\n");
    EXPECT_EQ(order[1], "t-b:transport is dead:{}\n");
    EXPECT_EQ(order[2], "t-c:transport is dead:{}\n");
    EXPECT_TRUE(onCaller);
    // Nothing further: a second Shutdown finds nothing, Startup has no transport.
    link.connection->Shutdown();
    EXPECT_EQ(order.size(), 3u);
    EXPECT_FALSE(link.connection->Startup(nullptr, nullptr, nullptr));
    // The owner that shut the link down is not told about its failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ev.Read([&] { return ev.failures.empty(); }));
}

TEST(Connection, PeerCloseFailsTheLink)
{
    Link link;
    auto& ev = link.events;
    link.peer->Close();
    ASSERT_TRUE(ev.WaitFor([&] { return !ev.failures.empty(); }));
    // Closing the peer reports IO::kErrClosed in the "link" category, and the connection then
    // refuses sends.
    EXPECT_EQ(ev.Read([&] { return ev.failures[0].value(); }), IO::kErrClosed);
    EXPECT_EQ(ev.Read([&] { return ev.failures[0].category().name(); }), std::string("link"));
    EXPECT_FALSE(link.connection->Send(Packet("x")));
}

TEST(Connection, HostileFramesFailTheLinkCleanly)
{
    auto& log = LogCapture::Get();
    std::vector<uint8_t> deep;
    // kMaxCborDepth + 1 nested one-item arrays: one level past the decoder's limit.
    for (unsigned i = 0; i <= kMaxCborDepth; ++i)
        deep.push_back(0x81);
    deep.push_back(0xF6);
    std::vector<uint8_t> bomb;
    {
        std::vector<uint8_t> zeros(kMaxInflatedSize + 1, 0);
        uLongf size = compressBound(zeros.size());
        bomb.resize(size);
        ASSERT_EQ(compress(bomb.data(), &size, zeros.data(), zeros.size()), Z_OK);
        bomb.resize(size);
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* line;
    };
    // Lengths are little-endian: 01 00 00 04 is 0x04000001 = 67108865, one past 0x04000000, which
    // the last check below shows is accepted.
    const Case cases[] = {
        // A length far past the bound: refused before any allocation.
        {"length", {0xFF, 0xFF, 0xFF, 0xFF}, "Frame of 4294967295 bytes refused"},
        {"length+1", {0x01, 0x00, 0x00, 0x04}, "Frame of 67108865 bytes refused"},
        {"depth", RawPeer::FrameOf(3, deep), "CborDecoder failed: nesting too deep"},
        {"bomb", RawPeer::FrameOf(4, bomb), "ZborDecoder failed: inflated data too big"},
        {"garbage", RawPeer::FrameOf(3, {0x1C}), "CborDecoder failed: unexpected additional info"},
        {"bare value", RawPeer::FrameOf(3, {0x01}), "is not a packet"},
        {"bad json", RawPeer::FrameOf(0, {'{'}), "JsonDecoder failed: JSON parsing error"},
    };
    for (const auto& c : cases) {
        Link link;
        auto& ev = link.events;
        log.Clear();
        ASSERT_TRUE(link.peer->Write(c.bytes)) << c.name;
        ASSERT_TRUE(ev.WaitFor([&] { return !ev.failures.empty(); })) << c.name;
        // Every malformed frame fails the link with kErrBadFrame and dispatches nothing.
        EXPECT_EQ(ev.Read([&] { return ev.failures[0].value(); }), kErrBadFrame) << c.name;
        EXPECT_FALSE(log.Find(c.line).empty()) << c.name;
        EXPECT_TRUE(ev.Read([&] { return ev.requests.empty(); })) << c.name;
    }
    // The largest allowed length is read as a frame (and here ends short at the close).
    Link link;
    auto& ev = link.events;
    // A length of 0x04000000 is accepted and reading begins; only two body bytes follow before the
    // close, so the failure is IO::kErrClosed rather than a bad frame.
    ASSERT_TRUE(link.peer->Write({0x00, 0x00, 0x00, 0x04, 3, 0xF6}));
    link.peer->Close();
    ASSERT_TRUE(ev.WaitFor([&] { return !ev.failures.empty(); }));
    EXPECT_EQ(ev.Read([&] { return ev.failures[0].value(); }), IO::kErrClosed);
}

TEST(ConnectionKeepAlive, PeerPingIsAnsweredUntilWePing)
{
    auto& log = LogCapture::Get();
    Link link;
    log.Clear();
    // Before we have pinged, an empty frame from the peer is a ping and is answered with an empty
    // frame.
    ASSERT_TRUE(link.peer->WriteEmpty());
    RawPeer::Frame frame;
    ASSERT_TRUE(link.peer->ReadFrame(frame));
    EXPECT_EQ(frame.length, 0u);
    EXPECT_TRUE(log.Has("Got ping, sending pong."));

    // After our first ping, an empty frame is the pong and is not answered.
    link.connection->SetPingInterval(60, true);
    // Our first ping arrives at once, without waiting out the interval of 60.
    ASSERT_TRUE(link.peer->ReadFrame(frame));
    EXPECT_EQ(frame.length, 0u);
    ASSERT_TRUE(link.peer->WriteEmpty());
    ASSERT_TRUE(log.WaitFor("Got pong."));
    // A packet after the pong arrives first: the pong got no answer.
    link.connection->Respond("after", "z", "OK", Json::Value());
    ASSERT_TRUE(link.peer->ReadFrame(frame));
    // The next frame is the non-empty answer, so no empty frame was sent in reply to the pong.
    EXPECT_NE(frame.length, 0u);
}

TEST(ConnectionKeepAlive, SilentPeerTimesOutWithPingsMeanwhile)
{
    Link link;
    auto& ev = link.events;
    link.connection->SetPingInterval(1, true);
    // Pings keep going out every interval while the peer stays silent.
    RawPeer::Frame frame;
    // With an interval of 1, pings keep arriving while the peer stays silent, and the link then
    // fails with IO::kErrTimedOut.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(link.peer->ReadFrame(frame));
        EXPECT_EQ(frame.length, 0u);
    }
    ASSERT_TRUE(ev.WaitFor([&] { return !ev.failures.empty(); }));
    EXPECT_EQ(ev.Read([&] { return ev.failures[0].value(); }), IO::kErrTimedOut);
}

TEST(ConnectionKeepAlive, AnsweringPeerStaysUp)
{
    Link link;
    auto& ev = link.events;
    link.connection->SetPingInterval(1, true);
    // Five pings answered: well past three intervals, the link is still up.
    RawPeer::Frame frame;
    // Answering each ping with an empty frame keeps the link from timing out.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(link.peer->ReadFrame(frame));
        ASSERT_EQ(frame.length, 0u);
        ASSERT_TRUE(link.peer->WriteEmpty());
    }
    EXPECT_TRUE(ev.Read([&] { return ev.failures.empty(); }));
    // Zero stops the keep-alive.
    link.connection->SetPingInterval(0, false);
    // Drains the pings already on their way, then expects nothing for 2.5 s, longer than the
    // former interval of 1.
    while (link.peer->Readable(1500))
        if (!link.peer->ReadFrame(frame))
            break;
    EXPECT_FALSE(link.peer->Readable(2500));
    EXPECT_TRUE(ev.Read([&] { return ev.failures.empty(); }));
}
