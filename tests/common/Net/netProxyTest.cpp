/*
 * Checks the proxy client from the outside: the byte-exact SOCKS4, SOCKS5 and HTTP CONNECT
 * requests that Proxy builds, the refusal of fields that do not fit, and full handshakes against a
 * scripted peer thread on a socket pair. It also checks how JSON settings become ProxySettings.
 * MakeProxy fills every field the builders read, so each test changes only the inputs it names.
 * The handshake tests share the process-wide LogCapture and clear it before each run, because
 * several expectations match a log line rather than a return value.
 */
#include <gtest/gtest.h>

#include <json/json.h>

#include <sys/socket.h>
#include <unistd.h>

#include "common/Net/Proxy.h"
#include "common/Net/ProxySettings.h"
#include "common/Net/netTestSupport.h"

using namespace tarnwick;
using tarnwick::Net::Proxy;

namespace {

// Builds a Proxy with a 5 s time-out. targetText is the bracketed "[host]:port" form that the
// success log lines quote, e.g. "[target.test]:443".
Proxy MakeProxy(const std::string& host, const std::string& port, bool dns, bool auth = false,
                const std::string& user = {}, const std::string& passwd = {})
{
    Proxy p;
    p.targetHost = host;
    p.targetPort = port;
    p.targetText = "[" + host + "]:" + port;
    p.dns = dns;
    p.authEnabled = auth;
    p.user = user;
    p.passwd = passwd;
    p.timeoutMs = 5000;
    return p;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ProxyRequest, Socks4)
{
    auto a = MakeProxy("example.org", "12063", true, true, "bob").BuildSOCKS4Request();
    EXPECT_EQ(a, Bytes(std::string("\x04\x01\x2F\x1F\x00\x00\x00\x01", 8) + "bob" + std::string(1, '\0') +
                       "example.org" + std::string(1, '\0')));
    auto b = MakeProxy("127.0.0.1", "80", false).BuildSOCKS4Request();
    EXPECT_EQ(b, Bytes(std::string("\x04\x01\x00\x50\x7F\x00\x00\x01\x00", 9)));
}

TEST(ProxyRequest, Socks5)
{
    // The username/password sub-negotiation is version 1, then each field preceded by its one-byte
    // length.
    EXPECT_EQ(MakeProxy("h", "1", true, true, "u", "p").BuildSOCKS5Auth(), Bytes("\x01\x01u\x01p"));
    // Address type 3 is a domain name preceded by its length, 9 for "host.test". The port 443
    // follows as 0x01BB in network order.
    EXPECT_EQ(MakeProxy("host.test", "443", true).BuildSOCKS5Request(),
              Bytes(std::string("\x05\x01\x00\x03\x09", 5) + "host.test" + "\x01\xBB"));
    EXPECT_EQ(MakeProxy("127.0.0.1", "80", false).BuildSOCKS5Request(),
              Bytes(std::string("\x05\x01\x00\x01\x7F\x00\x00\x01\x00\x50", 10)));
    // An IPv6 literal goes as an IPv6 address, whether or not the proxy resolves names.
    for (bool dns : {true, false}) {
        auto v6 = MakeProxy("::1", "80", dns).BuildSOCKS5Request();
        // The request is 4 header bytes, 16 address bytes and 2 port bytes. Byte 3 is the address
        // type, and byte 19, the last address byte, is the 1 of ::1.
        ASSERT_EQ(v6.size(), 4u + 16 + 2);
        EXPECT_EQ(v6[3], 0x04);
        EXPECT_EQ(v6[19], 0x01);
    }
}

TEST(ProxyRequest, Http)
{
    // "dTpw" is the Base64 of "u:p", the user and password joined by a colon.
    EXPECT_EQ(MakeProxy("host.test", "443", true, true, "u", "p").BuildHTTPRequest(),
              "CONNECT host.test:443 HTTP/1.0\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
    EXPECT_EQ(MakeProxy("::1", "443", true).BuildHTTPRequest(), "CONNECT [::1]:443 HTTP/1.0\r\n\r\n");
    // With dns off the name is resolved before the request is built, so the proxy sees the address
    // and not "localhost".
    EXPECT_EQ(MakeProxy("localhost", "80", false).BuildHTTPRequest(), "CONNECT 127.0.0.1:80 HTTP/1.0\r\n\r\n");
}

TEST(ProxyRequest, FieldsThatDoNotFitAreRefusedNotWrapped)
{
    // Every length field is one byte, so 255 is the largest length that fits. At 256 the builder
    // must return an empty request instead of a wrapped length.
    const std::string longText(256, 'a');
    const std::string max(255, 'a');
    nettest::LogCapture::Get().Clear();
    EXPECT_TRUE(MakeProxy("h", "1", true, true, longText, "p").BuildSOCKS5Auth().empty());
    EXPECT_TRUE(nettest::LogCapture::Get().Contains("SOCKS5: user name is longer than 255 bytes."));
    EXPECT_TRUE(MakeProxy("h", "1", true, true, "u", longText).BuildSOCKS5Auth().empty());
    EXPECT_TRUE(nettest::LogCapture::Get().Contains("SOCKS5: password is longer than 255 bytes."));
    // Version byte, two length bytes and two full 255-byte fields: 3 + 510.
    EXPECT_EQ(MakeProxy("h", "1", true, true, max, max).BuildSOCKS5Auth().size(), 3u + 2 * 255);
    EXPECT_TRUE(MakeProxy(longText, "1", true).BuildSOCKS5Request().empty());
    // Version, command, reserved, address type, name length and two port bytes make 7 bytes
    // besides the 255-byte name.
    EXPECT_EQ(MakeProxy(max, "1", true).BuildSOCKS5Request().size(), 7u + 255);
    EXPECT_TRUE(MakeProxy(longText, "1", true).BuildSOCKS4Request().empty());
    // SOCKS4 ends the user id at its NUL, so an id with an embedded NUL cannot be sent and is
    // refused.
    EXPECT_TRUE(MakeProxy("h", "1", true, true, std::string("a\0b", 3)).BuildSOCKS4Request().empty());
    EXPECT_TRUE(MakeProxy("h", "1", false).BuildSOCKS4Request().empty()); // does not resolve
    EXPECT_TRUE(MakeProxy("::1", "1", false).BuildSOCKS4Request().empty()); // no IPv4 address
    // A CR LF in the host would end the CONNECT line early and start a header of its own, so the
    // request is refused.
    EXPECT_TRUE(MakeProxy("h\r\nX-Injected: 1", "1", true).BuildHTTPRequest().empty());
    // Empty ports, ports above 65535, ports that are not all digits and negative ports are each
    // refused by both builders.
    for (const char* port : {"", "70000", "12a", "-1"}) {
        EXPECT_TRUE(MakeProxy("h", port, true).BuildSOCKS5Request().empty()) << port;
        EXPECT_TRUE(MakeProxy("h", port, true).BuildHTTPRequest().empty()) << port;
    }
}

// A proxy on the other end of a socket pair: for each step it reads one
// request and answers with the step's bytes; then it sends "TAIL", the first
// bytes of the tunnel, and waits for the client to close.
struct Handshake {
    const char* name;
    const char* type;
    bool auth;
    // One reply for each request the client sends. An empty list is a proxy that never answers.
    std::vector<std::string> replies;
    // Whether ConnectViaProxyType must succeed. Only then is "TAIL" appended to the last reply.
    bool expected;
    // Text the captured log must contain, or null when no log line is checked.
    const char* log;
};

std::string B(const char* s, size_t n) { return std::string(s, n); }

// Runs one Handshake: the client end is pair[0], and the scripted proxy reads and answers on
// pair[1] in its own thread. Shutting pair[0] down ends the proxy's drain loop, so the shutdown
// must come before the join.
void RunHandshake(const Handshake& h)
{
    SCOPED_TRACE(h.name);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Bounds the proxy thread's reads, so a client that never writes cannot hang the test.
    nettest::SetTimeouts(pair[1], 5000);
    std::thread proxy([&] {
        char buf[4096];
        for (size_t i = 0; i < h.replies.size(); ++i) {
            // Each request is expected in one recv. A failed or closed read ends the script early.
            if (recv(pair[1], buf, sizeof buf, 0) <= 0)
                return;
            std::string reply = h.replies[i];
            if (i + 1 == h.replies.size() && h.expected)
                reply += "TAIL";
            nettest::SendText(pair[1], reply);
        }
        // Holds the proxy end open until the client shuts its side down, so the client never sees
        // an early end of stream.
        while (recv(pair[1], buf, sizeof buf, 0) > 0) {
        }
    });
    nettest::LogCapture::Get().Clear();
    Proxy p = MakeProxy("target.test", "443", true, h.auth, "user", "secret");
    // Short enough that each silent case ends quickly at its time-out.
    p.timeoutMs = 300;
    bool ok = Net::ConnectViaProxyType(h.type, p, pair[0]);
    EXPECT_EQ(ok, h.expected);
    if (h.log) {
        EXPECT_TRUE(nettest::LogCapture::Get().Contains(h.log)) << nettest::LogCapture::Get().All();
    }
    if (ok) {
        // Nothing of the reply leaked: the tunnel starts with the proxy's next bytes.
        char tail[4] = {};
        nettest::SetTimeouts(pair[0], 5000);
        // If the handshake had read past its reply, part of "TAIL" would already be consumed and
        // these 4 bytes could not be received whole.
        ASSERT_TRUE(nettest::RecvAll(pair[0], tail, 4));
        EXPECT_EQ(std::string(tail, 4), "TAIL");
    }
    shutdown(pair[0], SHUT_RDWR);
    proxy.join();
    close(pair[0]);
    close(pair[1]);
}

TEST(ProxyHandshake, RepliesOfTheProxy)
{
    // A status line followed by 20000 bytes with no blank line, so the head never ends. The case
    // expects the client to give up instead of reading on.
    const std::string bigHead = "HTTP/1.0 200 OK\r\n" + std::string(20000, 'x');
    const Handshake cases[] = {
        {"socks4 granted", "socks4", false, {B("\x00\x5A\x00\x00\x00\x00\x00\x00", 8)}, true,
         "Connected via SOCKS4 proxy to '[target.test]:443'."},
        {"socks4 rejected", "socks4", false, {B("\x00\x5B\x00\x00\x00\x00\x00\x00", 8)}, false,
         "SOCKS4: request rejected or failed."},
        {"socks4 identd", "socks4", false, {B("\x00\x5C\x00\x00\x00\x00\x00\x00", 8)}, false,
         "SOCKS4: request rejected because SOCKS server cannot connect to identd on the client."},
        {"socks4 short reply", "socks4", false, {B("\x00\x5A", 2)}, false,
         "SOCKS4: General Failure or Failed to connect destination server."},
        {"socks5 ipv4 bound", "socks5", false, {B("\x05\x00", 2), B("\x05\x00\x00\x01\x7F\x00\x00\x01\x04\x38", 10)},
         true, "Connected via SOCKS5 proxy to '[target.test]:443'."},
        {"socks5 ipv6 bound", "socks5", false,
         {B("\x05\x00", 2), B("\x05\x00\x00\x04", 4) + std::string(15, '\0') + "\x01" + "\x04\x38"}, true, nullptr},
        {"socks5 domain bound", "socks5", false,
         {B("\x05\x00", 2), B("\x05\x00\x00\x03\x0B", 5) + "proxy.local" + "\x04\x38"}, true, nullptr},
        {"socks5 refused", "socks5", false, {B("\x05\x00", 2), B("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10)},
         false, "SOCKS5: Connection refused."},
        {"socks5 ttl", "socks5", false, {B("\x05\x00", 2), B("\x05\x06\x00\x01\x00\x00\x00\x00\x00\x00", 10)},
         false, "SOCKS: TTL expired."},
        {"socks5 refused, short", "socks5", false, {B("\x05\x00", 2), B("\x05\x05", 2)}, false,
         "SOCKS5: Connection refused."},
        {"socks5 unknown address type", "socks5", false, {B("\x05\x00", 2), B("\x05\x00\x00\x07", 4)}, false,
         "SOCKS5: Address type not supported."},
        {"socks5 no acceptable method", "socks5", false, {B("\x05\xFF", 2)}, false, nullptr},
        {"socks5 with password", "socks5", true,
         {B("\x05\x02", 2), B("\x01\x00", 2), B("\x05\x00\x00\x01\x7F\x00\x00\x01\x04\x38", 10)}, true, nullptr},
        {"socks5 wrong password", "socks5", true, {B("\x05\x02", 2), B("\x01\x01", 2)}, false,
         "Unable to authenticate on SOCKS5 proxy server."},
        {"http 200 with headers", "http", false,
         {"HTTP/1.1 200 Connection established\r\nProxy-agent: test\r\n\r\n"}, true,
         "Connected via HTTP proxy to '[target.test]:443'."},
        {"http 407", "http", true, {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"}, false,
         "Unable to connect via http proxy."},
        {"http endless head", "http", false, {bigHead}, false, "Unable to connect via http proxy."},
        // Silent proxies: every handshake ends at its time-out.
        {"socks4 silent", "socks4", false, {}, false, "timed out waiting for the proxy"},
        {"socks5 silent", "socks5", false, {}, false, "timed out waiting for the proxy"},
        {"socks5 silent after greeting", "socks5", false, {B("\x05\x00", 2)}, false, "timed out waiting for the proxy"},
        {"http silent", "http", false, {}, false, "timed out waiting for the proxy"},
        {"unknown type", "ftp", false, {}, false, nullptr},
    };
    for (const auto& h : cases)
        RunHandshake(h);
}

TEST(ProxyHandshake, Socks5WithPasswordSendsTheSubNegotiation)
{
    // Drives InitSOCKS5 directly so the proxy thread can record the exact bytes of the greeting
    // and of the sub-negotiation.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    nettest::SetTimeouts(pair[1], 5000);
    std::string greeting, sub;
    std::thread proxy([&] {
        // The greeting offers one method, 2 (user name and password), which makes three bytes.
        auto g = nettest::RecvBytes(pair[1], 3);
        greeting.assign(g.begin(), g.end());
        // Choosing method 2 makes the client send the 5-byte sub-negotiation for user "u" and
        // password "p".
        nettest::SendText(pair[1], B("\x05\x02", 2));
        auto s = nettest::RecvBytes(pair[1], 5);
        sub.assign(s.begin(), s.end());
        // Status 1 is a failure, so InitSOCKS5 must return false after sending both messages.
        nettest::SendText(pair[1], B("\x01\x01", 2));
    });
    Proxy p = MakeProxy("t", "1", true, true, "u", "p");
    EXPECT_FALSE(p.InitSOCKS5(pair[0]));
    // The thread is joined before the sockets close, so it never reads from a closed descriptor.
    proxy.join();
    EXPECT_EQ(greeting, B("\x05\x01\x02", 3));
    EXPECT_EQ(sub, "\x01\x01u\x01p");
    close(pair[0]);
    close(pair[1]);
}

// Hostile proxies: arbitrary replies of arbitrary length, then the end of the
// stream. Every handshake returns (the sanitizers watch the reads), and only
// a granting reply counts as success.
TEST(ProxyHandshake, ArbitraryRepliesAreSafe)
{
    // A xorshift generator with a fixed seed, so every run sends the same 450 replies and any
    // failure can be reproduced.
    uint32_t x = 2463534242u;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (const char* type : {"socks4", "socks5", "http"}) {
        for (int round = 0; round < 150; ++round) {
            std::string reply;
            // Replies are 0 to 299 bytes long, including the empty one, which is an immediate end
            // of stream.
            size_t len = next() % 300;
            for (size_t i = 0; i < len; ++i)
                reply += static_cast<char>(next() & 0xff);
            // Every third long SOCKS5 reply starts with a greeting answer (version 5, method 0)
            // and the start of a connect reply (version 5, status 0). This lets the fuzzing reach
            // the parsing of the address part.
            if (round % 3 == 0 && std::string(type) == "socks5" && reply.size() >= 6) {
                reply[0] = 5; // get past the greeting more often
                reply[1] = 0;
                reply[2] = 5;
                reply[3] = 0;
            }
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            ASSERT_TRUE(nettest::SendText(pair[1], reply));
            // After the reply the client finds end of stream, so a short reply ends the handshake
            // there rather than at the 2 s time-out.
            shutdown(pair[1], SHUT_WR);
            // Even rounds enable authentication, so the password path is fuzzed too.
            Proxy p = MakeProxy("target.test", "443", true, round % 2 == 0, "user", "secret");
            p.timeoutMs = 2000;
            bool ok = Net::ConnectViaProxyType(type, p, pair[0]);
            if (ok) {
                // Success only on a reply that grants the request.
                const std::string t = type;
                if (t == "socks4") {
                    // 90 is the SOCKS4 granted code, and a SOCKS4 reply is 8 bytes.
                    EXPECT_TRUE(reply.size() >= 8 && reply[1] == 90);
                } else if (t == "socks5") {
                    // A 2-byte greeting answer plus the shortest connect reply, 10 bytes with an
                    // IPv4 address, makes 12 bytes.
                    EXPECT_TRUE(reply.size() >= 12 && reply[0] == 5);
                } else {
                    // For HTTP the three characters after the first space, the status code, must
                    // be "200".
                    EXPECT_EQ(reply.compare(reply.find(' ') + 1, 3, "200"), 0);
                }
            }
            close(pair[0]);
            close(pair[1]);
        }
    }
}

struct SettingsCase {
    const char* json;
    bool valid;
};

TEST(ProxySettingsRecord, FromJsonAndIsValid)
{
    // An empty object and a disabled record with an unknown type are both valid. An enabled record
    // needs a non-empty port and a type other than "ftp" or "none", and enabled authentication
    // needs a user name but accepts an empty password. A numeric port and an enabled flag of 1 are
    // accepted.
    const SettingsCase cases[] = {
        {R"({})", true},
        {R"({"settings":{"enabled":true,"type":"socks5","host":"p","port":1080}})", true},
        {R"({"settings":{"enabled":1,"type":"http","host":"p","port":"3128"}})", true},
        {R"({"settings":{"enabled":true,"type":"socks4","host":"p","port":""}})", false},
        {R"({"settings":{"enabled":true,"type":"ftp","host":"p","port":"1"}})", false},
        {R"({"settings":{"enabled":true,"type":"none","host":"p","port":"1"}})", false},
        {R"({"settings":{"enabled":false,"type":"ftp"}})", true},
        {R"({"auth":{"enabled":true,"user":"","passwd":"x"}})", false},
        {R"({"auth":{"enabled":true,"user":"u","passwd":""}})", true},
    };
    for (const auto& c : cases) {
        Json::Value v;
        ASSERT_TRUE(Json::Reader().parse(c.json, v)) << c.json;
        auto s = ProxySettings::FromJson(v);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->IsValid(), c.valid) << c.json;
    }

    // Numbers where text belongs become text: port 1080 reads as "1080" and password 123 as "123".
    Json::Value v;
    Json::Reader().parse(R"({"settings":{"enabled":true,"type":"socks5","host":"p","port":1080},
                             "auth":{"enabled":true,"user":"u","passwd":123}})", v);
    auto s = ProxySettings::FromJson(v);
    EXPECT_TRUE(s->enabled);
    EXPECT_EQ(s->port, "1080");
    EXPECT_TRUE(s->dns); // missing means the proxy resolves names
    EXPECT_EQ(s->passwd, "123");

    // A JSON string where the settings' enabled flag belongs makes FromJson throw Json::LogicError
    // rather than read it as a flag.
    Json::Value strict;
    Json::Reader().parse(R"({"settings":{"enabled":"true"}})", strict);
    try {
        ProxySettings::FromJson(strict);
        ADD_FAILURE() << "a text where a boolean belongs must not convert";
    } catch (const Json::LogicError& e) {
        EXPECT_STREQ(e.what(), "Value is not convertible to bool.");
    }
}

TEST(ProxySettingsRecord, LenientTextAndFlags)
{
    Json::Value v;
    Json::Reader().parse(R"({"s":"x","i":-5,"u":70000,"r":2.0,"b":true,"n":null,"o":{"b":1,"a":[2]}})", v);
    // JsonText writes any scalar as its text: a real with no fraction as an integer ("2"), null as
    // an empty string, and an object as compact JSON with its keys in sorted order.
    EXPECT_EQ(Net::JsonText(v["s"]), "x");
    EXPECT_EQ(Net::JsonText(v["i"]), "-5");
    EXPECT_EQ(Net::JsonText(v["u"]), "70000");
    EXPECT_EQ(Net::JsonText(v["r"]), "2");
    EXPECT_EQ(Net::JsonText(v["b"]), "true");
    EXPECT_EQ(Net::JsonText(v["n"]), "");
    EXPECT_EQ(Net::JsonText(v["o"]), R"({"a":[2],"b":1})");
    Json::Value flags;
    // JsonFlag is true for true, a non-zero number and the exact text "true". The values 0, null,
    // "True", "1" and an object are false.
    Json::Reader().parse(R"([true, 2, 0, null, "true", "True", "1", {}])", flags);
    const bool expected[] = {true, true, false, false, true, false, false, false};
    for (Json::ArrayIndex i = 0; i < flags.size(); ++i)
        EXPECT_EQ(Net::JsonFlag(flags[i]), expected[i]) << i;
}

} // namespace
