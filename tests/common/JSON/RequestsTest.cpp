/*
 * Checks how SendRequest and SendResponse behave with no connection, with default and with given
 * handlers, and how a response is built from its request. Link supplies a connection plus the
 * peer's end of it, so each test reads what was sent from link.peer and writes the reply back. The
 * reply reuses the request's tag, which lets it reach the pending request. LogCapture is one
 * shared instance, so each test clears it before the step whose log line it checks.
 */
#include <gtest/gtest.h>

#include "common/JSON/LinkKit.h"
#include "common/JSON/LogCapture.h"
#include "common/JSON/Requests.h"

using namespace tarnwick::JSON;
using velmora_test::Link;
using velmora_test::LogCapture;
using velmora_test::Packet;

TEST(SendRequest, WithoutConnectionLogsPeerAndCommand)
{
    auto& log = LogCapture::Get();
    struct Case {
        const char* peer;
        const char* line;
    };
    // With an empty peer name, the word and its trailing space drop out of the message, as the
    // second case shows.
    const Case cases[] = {
        {"Master", "No Master connection to send the command 'login' to."},
        {"", "No connection to send the command 'login' to."},
    };
    for (const auto& c : cases) {
        log.Clear();
        // A null connection makes SendRequest return false at once; both handlers are null here,
        // so only the log shows what happened.
        EXPECT_FALSE(SendRequest(nullptr, nullptr, nullptr, Packet("login"), c.peer));
        EXPECT_TRUE(log.Has(c.line)) << c.line;
    }
}

TEST(SendRequest, DefaultHandlersLogTheOutcome)
{
    auto& log = LogCapture::Get();
    Link link;
    log.Clear();
    ASSERT_TRUE(SendRequest(link.connection, nullptr, nullptr, Packet("login"), "Master"));
    Json::Value sent;
    ASSERT_TRUE(link.peer->ReadPacket(sent));
    // Reusing the tag from the packet just read is what ties this reply to the request; "nid" is
    // an extra member that the logged response is checked for below.
    Json::Value ok = Packet("login", sent["tag"].asString(), "OK");
    ok["nid"] = "n7";
    ASSERT_TRUE(link.peer->WritePacket(ok));
    ASSERT_TRUE(log.WaitForPart("Master's 'login' request completed successfuly. response: "));
    auto line = log.Find("request completed successfuly")[0];
    // The success line is written at level 4 and quotes the whole response as styled JSON, which
    // is why the member is searched as "nid" : "n7".
    EXPECT_EQ(line.level, 4);
    EXPECT_NE(line.text.find("\"nid\" : \"n7\""), std::string::npos) << line.text;

    ASSERT_TRUE(SendRequest(link.connection, nullptr, nullptr, Packet("login"), "Master"));
    ASSERT_TRUE(link.peer->ReadPacket(sent));
    ASSERT_TRUE(link.peer->WritePacket(Packet("login", sent["tag"].asString(), "bad_password")));
    ASSERT_TRUE(log.WaitFor("Master's 'login' request failed with error: bad_password"));

    // A request that cannot go out reaches the default error handler too.
    link.connection->Shutdown();
    log.Clear();
    // Even on a dead transport SendRequest returns true; the failure goes to the default error
    // handler, and it is already logged when the call returns, since no wait is made.
    EXPECT_TRUE(SendRequest(link.connection, nullptr, nullptr, Packet("inf_nod"), ""));
    EXPECT_TRUE(log.Has("'inf_nod' request failed with error: transport is dead"));
}

TEST(SendRequest, GivenHandlersAreUsed)
{
    Link link;
    auto& ev = link.events;
    // With handlers given, no default log line is involved; the error handler records "err:", its
    // label and the response's err text.
    ASSERT_TRUE(SendRequest(link.connection, ev.OnResponse("r"), ev.OnError("r"), Packet("get_new_certificate"), "M"));
    Json::Value sent;
    ASSERT_TRUE(link.peer->ReadPacket(sent));
    ASSERT_TRUE(link.peer->WritePacket(Packet("get_new_certificate", sent["tag"].asString(), "no")));
    ASSERT_TRUE(ev.WaitFor([&] { return !ev.log.empty(); }));
    EXPECT_EQ(ev.Read([&] { return ev.log[0]; }), "err:r:no");
}

TEST(SendResponse, CopiesCmdAndTagOfTheRequest)
{
    auto& log = LogCapture::Get();
    Link link;
    Json::Value members(Json::objectValue);
    members["value"] = 5;
    // A "tag" among the members does not survive: the request's tag wins, as the check below
    // shows.
    members["tag"] = "overwritten";
    ASSERT_TRUE(SendResponse(Packet("get_status", "g1"), "OK", members, "GUI", link.connection));
    Json::Value sent;
    ASSERT_TRUE(link.peer->ReadPacket(sent));
    EXPECT_EQ(sent["cmd"].asString(), "get_status");
    EXPECT_EQ(sent["tag"].asString(), "g1");
    EXPECT_EQ(sent["err"].asString(), "OK");
    EXPECT_EQ(sent["value"].asInt(), 5);

    // No tag in the request: the answer's tag is null, not absent.
    ASSERT_TRUE(SendResponse(Packet("ping"), "OK", Json::Value(), "GUI", link.connection));
    ASSERT_TRUE(link.peer->ReadPacket(sent));
    EXPECT_TRUE(sent.isMember("tag"));
    EXPECT_TRUE(sent["tag"].isNull());

    struct Case {
        Json::Value request;
        const char* peer;
        const char* line;
    };
    Json::Value odd(Json::objectValue);
    odd["cmd"] = 17;
    // Each case fails for lack of a connection; the command name comes from the request's "cmd" as
    // given, a number printed as its digits and a non-object request giving an empty name.
    const Case cases[] = {
        {Packet("get_status", "g2"), "GUI", "No GUI connection to send the answer to command 'get_status' to."},
        {Packet("get_status", "g2"), "", "No connection to send the answer to command 'get_status' to."},
        {odd, "GUI", "No GUI connection to send the answer to command '17' to."},
        {Json::Value("not an object"), "GUI", "No GUI connection to send the answer to command '' to."},
    };
    for (const auto& c : cases) {
        log.Clear();
        EXPECT_FALSE(SendResponse(c.request, "OK", Json::Value(), c.peer, nullptr));
        EXPECT_TRUE(log.Has(c.line)) << c.line;
    }
}
