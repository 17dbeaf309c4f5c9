/*
 * Tests SSL::CreateContext and SSL::CreateContextDH against the openssl command-line tool. Node
 * contexts are built from an identity under the development root and perform mutual TLS. Host-name
 * contexts check a server certificate against a name, using the roots set by SetRootCALocations.
 * Anonymous contexts refuse servers that insist on authenticated ciphers. Each test makes
 * certificates with tls_test::Pki, starts an s_server or s_client child, and drives our end
 * through Net::CreateSSL and Net::SSLSocket. Results are judged by the handshake outcome and by
 * log lines gathered in LogCapture, which the fixture clears before each test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <future>

#include <openssl/ssl.h>

#include "TlsTestSupport.h"
#include "common/Net/SSLSocket.h"
#include "common/SSL/Context.h"
#include "common/SSL/SSL.h"

using namespace tarnwick;
using tls_test::DevCA;
using tls_test::LogCapture;
using tls_test::OpenSSLServer;
using tls_test::Process;

namespace {

// Handshake timeout in milliseconds, passed to every Net::CreateSSL call in this file.
constexpr int kTimeoutMs = 20000;

// Reads from the socket until `text` arrived (or the stream failed).
std::string ReadUntil(Net::SSLSocket& socket, const std::string& text) {
    // The search runs over everything gathered so far, so a marker split across two records is
    // still found. Bytes after the marker in the same chunk stay in the result.
    std::string got;
    char buffer[1024];
    while (got.find(text) == std::string::npos) {
        int error = 0;
        const int n = socket.Recv(buffer, sizeof buffer, error);
        // A zero or negative count ends the loop with whatever arrived. Callers therefore compare
        // the returned text with what they expected; there is no failure flag.
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

bool SendText(Net::SSLSocket& socket, const std::string& text) {
    int error = 0;
    // True only if a single Send took the whole text. A partial write counts as failure and is not
    // retried.
    return socket.Send(text.data(), text.size(), error) == static_cast<int>(text.size());
}

// Handshake as the connecting side with an s_server; the socket on success.
std::unique_ptr<Net::SSLSocket> ConnectTo(uint16_t port, const SSL::Context& ctx) {
    const int fd = tls_test::ConnectLoopback(port);
    // false selects the connecting side of the handshake.
    Net::SSLPtr ssl = Net::CreateSSL(fd, ctx, false, kTimeoutMs);
    // With no SSL object made, nothing else refers to the descriptor, so it is closed here. On
    // success it travels inside the session handed to the SSLSocket.
    if (!ssl) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<Net::SSLSocket>("test", std::move(ssl));
}

class Contexts : public ::testing::Test {
protected:
    void SetUp() override {
        // Initialize runs before every test. Clearing the capture keeps messages from earlier
        // tests out of the Count and Has checks.
        SSL::Initialize();
        LogCapture::Get().Clear();
    }
    // Restores the default root locations after HostContexts has set its own, so the next test
    // starts from the defaults.
    void TearDown() override { SSL::SetRootCALocations("", ""); }
};

TEST_F(Contexts, ExactlyOneOfIdentityAndHostName) {
    // CreateContext needs exactly one of an identity or a host name. Passing both, or neither,
    // returns an empty context and logs "bad arguments" once each, which gives the count of 2.
    EXPECT_FALSE(SSL::CreateContext({"cert", "key"}, "example.org"));
    EXPECT_FALSE(SSL::CreateContext({}, ""));
    EXPECT_EQ(LogCapture::Get().Count("bad arguments", 1), 2);
}

// --- node context -----------------------------------------------------------

class NodeContexts : public Contexts {
protected:
    void SetUp() override {
        Contexts::SetUp();
        // The node identities below are signed with the development key, so without that root
        // there is nothing to test.
        if (!DevCA().ok)
            GTEST_SKIP() << "the built-in root is not the development authority";
        // A not-before one minute back and a not-after one hour ahead keep both certificates
        // inside their validity window for the whole test.
        const int64_t now = time(nullptr);
        // The string argument is the node id, seen by the peer as "node 12345", and 501 and 502
        // are the serials. Only peer's files and the root go to disk, for the openssl child.
        ours = tls_test::MakeNodeIdentity(DevCA().cert, DevCA().key, "12345", 501, now - 60, now + 3600);
        peer = tls_test::MakeNodeIdentity(DevCA().cert, DevCA().key, "777", 502, now - 60, now + 3600);
        tls_test::WriteFile(pki.Path("dev.pem"), DevCA().cert);
        tls_test::WriteFile(pki.Path("dev.key"), DevCA().key);
        tls_test::WriteFile(pki.Path("peer.pem"), peer.certificate);
        tls_test::WriteFile(pki.Path("peer.key"), peer.key);
        // The empty host name selects the identity form of CreateContext.
        ctx = SSL::CreateContext(ours, "");
        ASSERT_TRUE(ctx);
    }
    SSL::Identity ours, peer;
    tls_test::Pki pki;
    SSL::Context ctx;
};

TEST_F(NodeContexts, MutualTlsWithOpensslServer) {
    // -Verify 1 makes s_server demand a client certificate that verifies against dev.pem. A
    // successful connect therefore proves that our context presented its identity. -naccept 1 ends
    // the server after one connection.
    OpenSSLServer server({"-cert", pki.Path("peer.pem"), "-key", pki.Path("peer.key"), "-CAfile", pki.Path("dev.pem"),
                          "-Verify", "1", "-naccept", "1"});
    auto socket = ConnectTo(server.Port(), ctx);
    ASSERT_TRUE(socket) << server.Proc().Output();
    ASSERT_TRUE(SendText(*socket, "hello from node 12345\n"));
    // Seeing the line in the server's output proves it crossed the TLS link. The reverse direction
    // is then checked with ReadUntil.
    EXPECT_TRUE(server.Proc().WaitFor("hello from node 12345")) << server.Proc().Output();
    // s_server shows the client certificate it verified: ours.
    EXPECT_NE(server.Proc().Output().find("node 12345"), std::string::npos) << server.Proc().Output();
    server.Proc().Write("answer\n");
    EXPECT_EQ(ReadUntil(*socket, "\n"), "answer\n");
}

TEST_F(NodeContexts, ServerDemandsClientCertificateUnderOurRoot) {
    // The stranger leaf carries a node-style common name under a foreign root, so acceptance can
    // only depend on the issuer, not on the name.
    pki.MakeRoot("foreign", "/CN=Foreign Root");
    pki.MakeLeaf("stranger", "foreign", "/CN=node 666", "basicConstraints=CA:FALSE");
    struct Case {
        const char* what;
        std::vector<std::string> credentials;
        bool accepted;
    } const cases[] = {
        {"node certificate", {"-cert", pki.Path("peer.pem"), "-key", pki.Path("peer.key")}, true},
        {"no certificate", {}, false},
        {"certificate of a foreign root", {"-cert", pki.Path("stranger.pem"), "-key", pki.Path("stranger.key")}, false},
    };
    for (const Case& c : cases) {
        uint16_t port = 0;
        // ListenLoopback fills port before s_client is started on it.
        const int listener = tls_test::ListenLoopback(port);
        std::vector<std::string> args{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                      "-CAfile", pki.Path("dev.pem"), "-nocommands"};
        args.insert(args.end(), c.credentials.begin(), c.credentials.end());
        Process client(args);
        const int fd = tls_test::AcceptOne(listener);
        // Each listener serves one connection and is closed as soon as it has accepted.
        close(listener);
        // true selects the accepting side, so our node context is the one that demands and checks
        // the client certificate.
        Net::SSLPtr ssl = Net::CreateSSL(fd, ctx, true, kTimeoutMs);
        EXPECT_EQ(ssl != nullptr, c.accepted) << c.what << "\n" << client.Output();
        if (ssl) {
            Net::SSLSocket socket("s_client", std::move(ssl));
            client.Write("from s_client\n");
            EXPECT_EQ(ReadUntil(socket, "\n"), "from s_client\n") << c.what;
            // s_client exits when its standard input ends, which lets Wait return.
            client.CloseInput();
        } else {
            EXPECT_TRUE(LogCapture::Get().Has("Failed to perform SSL accept"));
            // A failed accept leaves the descriptor with the caller, so it is closed here.
            close(fd);
        }
        // Reaping the child in each case keeps only one s_client alive at a time.
        client.Wait();
    }
}

TEST_F(NodeContexts, ClientRefusesServerOutsideOurRoot) {
    pki.MakeRoot("foreign", "/CN=Foreign Root");
    pki.MakeLeaf("stranger", "foreign", "/CN=node 666", "basicConstraints=CA:FALSE");
    // No -CAfile is needed on the server side. Our connecting context must reject the chain
    // because it does not lead to the development root.
    OpenSSLServer server({"-cert", pki.Path("stranger.pem"), "-key", pki.Path("stranger.key"), "-naccept", "1"});
    EXPECT_FALSE(ConnectTo(server.Port(), ctx));
    EXPECT_TRUE(LogCapture::Get().Has("Failed to perform SSL connect"));
}

// Even though s_server is not restricted, the negotiated version on a node link is TLS 1.2.
TEST_F(NodeContexts, NodeLinksStayAtTls12) {
    OpenSSLServer server({"-cert", pki.Path("peer.pem"), "-key", pki.Path("peer.key"), "-CAfile", pki.Path("dev.pem"),
                          "-Verify", "1", "-naccept", "1"});
    const int fd = tls_test::ConnectLoopback(server.Port());
    Net::SSLPtr ssl = Net::CreateSSL(fd, ctx, false, kTimeoutMs);
    ASSERT_TRUE(ssl);
    EXPECT_EQ(SSL_version(ssl.get()), TLS1_2_VERSION);
    // Wrapping the session lets the SSLSocket destructor end the connection.
    Net::SSLSocket socket("s_server", std::move(ssl));
}

TEST_F(NodeContexts, KeyOfAnotherCertificateGivesNoContext) {
    // A certificate paired with another identity's key fails at the key step. A certificate that
    // cannot be read fails earlier, while the identity is loaded. Both return no context.
    EXPECT_FALSE(SSL::CreateContext({ours.certificate, peer.key}, ""));
    EXPECT_TRUE(LogCapture::Get().Has("SSL_CTX_use_PrivateKey failed"));
    EXPECT_FALSE(SSL::CreateContext({"garbage", ours.key}, ""));
    EXPECT_TRUE(LogCapture::Get().Has("Failed to load Identity"));
}

// --- host-name context ------------------------------------------------------

class HostContexts : public Contexts {
protected:
    void SetUp() override {
        Contexts::SetUp();
        pki.MakeRoot("public", "/CN=Public Test Root");
        // The decoy root goes first in the bundle, so a server under the public root is only
        // trusted if roots after the first are loaded too.
        pki.MakeRoot("decoy", "/CN=Decoy Root");
        // Both roots in the bundle: every certificate of it counts, not the first only.
        tls_test::WriteFile(pki.Path("cacert.pem"), pki.Cert("decoy") + pki.Cert("public"));
        // The directory does not exist, so the bundle file is the only source of roots.
        SSL::SetRootCALocations(pki.Path("cacert.pem"), pki.Path("no-such-dir"));
    }
    tls_test::Pki pki;
};

TEST_F(HostContexts, ServerNamesAgainstHostName) {
    pki.MakeRoot("unknown", "/CN=Unknown Root");
    // The table pins down the matching rules. A DNS or IP subjectAltName entry must equal the host
    // exactly, in its own kind and in letter case. Wildcards never match. With no subjectAltName,
    // only the last common name is compared.
    struct Case {
        const char* what;
        const char* subject;
        const char* extensions;
        const char* host;
        bool accepted;
        // Every case is issued by the public root except the last one, which overrides this
        // default.
        const char* issuer = "public";
    } const cases[] = {
        {"SAN DNS", "/CN=elsewhere.test", "subjectAltName=DNS:server.test", "server.test", true},
        {"SAN DNS, second entry", "/CN=elsewhere.test", "subjectAltName=DNS:a.test,DNS:server.test", "server.test", true},
        {"SAN DNS in other letter case", "/CN=elsewhere.test", "subjectAltName=DNS:server.test", "Server.test", false},
        {"SAN IP", "/CN=elsewhere.test", "subjectAltName=IP:127.0.0.1", "127.0.0.1", true},
        {"SAN IP of another address", "/CN=elsewhere.test", "subjectAltName=IP:127.0.0.2", "127.0.0.1", false},
        {"address only as DNS name", "/CN=elsewhere.test", "subjectAltName=DNS:127.0.0.1", "127.0.0.1", false},
        {"DNS name only as address", "/CN=elsewhere.test", "subjectAltName=IP:127.0.0.1", "server.test", false},
        {"CN only", "/CN=server.test", "basicConstraints=CA:FALSE", "server.test", true},
        {"last of several CNs", "/CN=first.test/CN=server.test", "basicConstraints=CA:FALSE", "server.test", true},
        {"first of several CNs", "/CN=server.test/CN=last.test", "basicConstraints=CA:FALSE", "server.test", false},
        {"wildcard", "/CN=*.test", "subjectAltName=DNS:*.test", "server.test", false},
        {"wrong name", "/CN=other.test", "subjectAltName=DNS:other.test", "server.test", false},
        {"right name, unknown root", "/CN=server.test", "subjectAltName=DNS:server.test", "server.test", false,
         "unknown"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a fresh leaf, named leaf0, leaf1 and so on, and its own single-accept
        // s_server.
        const std::string name = "leaf" + std::to_string(n++);
        pki.MakeLeaf(name, c.issuer, c.subject, c.extensions);
        OpenSSLServer server({"-cert", pki.Path(name + ".pem"), "-key", pki.Path(name + ".key"), "-naccept", "1"});
        // An empty identity with a host name gives one host-name context per case.
        SSL::Context ctx = SSL::CreateContext({}, c.host);
        ASSERT_TRUE(ctx) << c.what;
        // Cleared after the context is built, so only the messages of this connection are checked.
        LogCapture::Get().Clear();
        auto socket = ConnectTo(server.Port(), ctx);
        EXPECT_EQ(socket != nullptr, c.accepted) << c.what << "\n" << LogCapture::Get().All();
        // Only rejected leaves under the trusted root must log the host-check failure. For the
        // unknown-root case, the test checks only that the connect fails.
        if (!c.accepted && std::string(c.issuer) == "public") {
            EXPECT_TRUE(LogCapture::Get().Has("[0]: host check failed", 1)) << c.what;
        }
        if (socket) {
            ASSERT_TRUE(SendText(*socket, "over https\n"));
            EXPECT_TRUE(server.Proc().WaitFor("over https")) << c.what;
        }
    }
}

TEST_F(HostContexts, WithoutCacertPemTheSystemStoreServes) {
    // A hashed directory such as /etc/ssl/certs, holding the public root.
    tls_test::WriteFile(pki.Path("store/public.pem"), "");
    std::filesystem::create_directories(pki.Path("store"));
    tls_test::WriteFile(pki.Path("store/public.pem"), pki.Cert("public"));
    // openssl rehash creates the hash-named links through which OpenSSL looks up certificates in a
    // directory.
    ASSERT_EQ(tls_test::RunCommand({"openssl", "rehash", pki.Path("store")}).exitCode, 0);
    // The file path points at nothing, so the context has to fall back to the store directory.
    SSL::SetRootCALocations(pki.Path("missing/cacert.pem"), pki.Path("store"));
    pki.MakeLeaf("leaf", "public", "/CN=server.test", "subjectAltName=DNS:server.test");

    SSL::Context ctx = SSL::CreateContext({}, "server.test");
    ASSERT_TRUE(ctx);
    // Building the context still succeeds. It logs once that the bundle could not be opened and
    // once that its roots could not be added. The connect that follows proves the directory root
    // is in use.
    EXPECT_EQ(LogCapture::Get().Count("Unable to add Mozilla's root CAs to SSL_CTX", 2), 1);
    EXPECT_EQ(LogCapture::Get().Count("Unable to open cacert.pem for reading (2)", 2), 1);
    OpenSSLServer server({"-cert", pki.Path("leaf.pem"), "-key", pki.Path("leaf.key"), "-naccept", "1"});
    EXPECT_TRUE(ConnectTo(server.Port(), ctx)) << LogCapture::Get().All();
}

TEST_F(HostContexts, DefaultLocationsGiveAContext) {
    // Empty locations mean the defaults. The context still builds and logs the bundle failure
    // once.
    SSL::SetRootCALocations("", "");
    // No cacert.pem beside the test program: the system's roots are taken.
    EXPECT_TRUE(SSL::CreateContext({}, "example.org"));
    EXPECT_EQ(LogCapture::Get().Count("Unable to add Mozilla's root CAs to SSL_CTX", 2), 1);
}

// --- anonymous context ------------------------------------------------------

TEST_F(Contexts, AnonymousServerWithOpensslClient) {
    // The anonymous context on the accepting side.
    SSL::Context ctx = SSL::CreateContextDH();
    ASSERT_TRUE(ctx);
    uint16_t port = 0;
    const int listener = tls_test::ListenLoopback(port);
    // ADH-AES256-SHA needs security level 0, because OpenSSL refuses anonymous ciphers at higher
    // levels. TLS 1.2 keeps the handshake on a version that offers such suites.
    Process client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-cipher",
                    "ADH-AES256-SHA@SECLEVEL=0", "-tls1_2", "-nocommands"});
    const int fd = tls_test::AcceptOne(listener);
    close(listener);
    Net::SSLPtr ssl = Net::CreateSSL(fd, ctx, true, kTimeoutMs);
    ASSERT_TRUE(ssl) << client.Output();
    // The negotiated cipher name confirms that the anonymous suite was chosen.
    EXPECT_STREQ(SSL_get_cipher_name(ssl.get()), "ADH-AES256-SHA");
    Net::SSLSocket socket("gui", std::move(ssl));
    client.Write("gui says hi\n");
    EXPECT_EQ(ReadUntil(socket, "\n"), "gui says hi\n");
    ASSERT_TRUE(SendText(socket, "service answers\n"));
    EXPECT_TRUE(client.WaitFor("service answers")) << client.Output();
    EXPECT_NE(client.Output().find("ADH-AES256-SHA"), std::string::npos);
    // Ending s_client's input makes it exit. A zero status shows it met no error.
    client.CloseInput();
    EXPECT_EQ(client.Wait(), 0);
}

TEST_F(Contexts, AnonymousClientWithOpensslServer) {
    SSL::Context ctx = SSL::CreateContextDH();
    ASSERT_TRUE(ctx);
    // -nocert leaves s_server without a certificate, so only an anonymous suite can complete the
    // handshake.
    OpenSSLServer server({"-nocert", "-cipher", "ADH-AES256-SHA@SECLEVEL=0", "-tls1_2", "-naccept", "1"});
    auto socket = ConnectTo(server.Port(), ctx);
    ASSERT_TRUE(socket) << server.Proc().Output();
    ASSERT_TRUE(SendText(*socket, "logout\n"));
    EXPECT_TRUE(server.Proc().WaitFor("logout"));
    server.Proc().Write("done\n");
    EXPECT_EQ(ReadUntil(*socket, "\n"), "done\n");
}

TEST_F(Contexts, AnonymousContextOffersNothingElse) {
    SSL::Context ctx = SSL::CreateContextDH();
    ASSERT_TRUE(ctx);
    // A server that insists on authenticated ciphers finds nothing in common.
    tls_test::Pki pki;
    pki.MakeRoot("self", "/CN=localhost");
    OpenSSLServer server({"-cert", pki.Path("self.pem"), "-key", pki.Path("self.key"), "-naccept", "1"});
    // A server with a self-signed certificate and default ciphers shares no suite with the
    // anonymous context.
    EXPECT_FALSE(ConnectTo(server.Port(), ctx));
    // Two anonymous contexts share the parameters made once for the process.
    SSL::Context again = SSL::CreateContextDH();
    ASSERT_TRUE(again);
    // Each anonymous context is capped at TLS 1.2 with security level 0, the level its cipher
    // needs.
    EXPECT_EQ(SSL_CTX_get_max_proto_version(again.get()), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_security_level(again.get()), 0);
}

} // namespace
