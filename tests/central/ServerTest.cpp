// The server over real sockets: enrolment over HTTPS, the master link over TLS
// with frames written out by hand, a restart, and hostile web requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "central/CentralServer.h"
#include "central/WebClient.h"
#include "common/SSL/Certificate.h"
#include "common/SSL/SSL.h"
#include "support/Ports.h"
#include "support/Process.h"
#include "support/TempDir.h"

using namespace tarnwick::Central;

namespace {

using velmora_test::FreePort;

std::string Shell(const std::string& command) { return velmora_test::RunShell(command).out; }

// Bytes from hex digits; blanks are ignored.
std::string H(const char* hex) {
    std::string out;
    int hi = -1;
    for (const char* p = hex; *p; ++p) {
        if (*p == ' ')
            continue;
        int v = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (std::tolower(*p) - 'a' + 10);
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<char>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// A CBOR text item: head (major type 3) and the bytes.
std::string T(const std::string& s) {
    std::string out;
    if (s.size() < 24) {
        out.push_back(static_cast<char>(0x60 + s.size()));
    } else if (s.size() < 256) {
        out.push_back(static_cast<char>(0x78));
        out.push_back(static_cast<char>(s.size()));
    } else {
        out.push_back(static_cast<char>(0x79));
        out.push_back(static_cast<char>(s.size() >> 8));
        out.push_back(static_cast<char>(s.size() & 0xFF));
    }
    return out + s;
}

// A frame: little-endian length, format byte 3 (CBOR), payload.
std::string Frame(const std::string& cbor) {
    uint32_t n = static_cast<uint32_t>(cbor.size() + 1);
    std::string out(reinterpret_cast<const char*>(&n), 4);
    return out + '\x03' + cbor;
}

// A TLS client of OpenSSL's own, independent of the project's TLS code.
class TlsClient {
public:
    TlsClient() = default;
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;
    ~TlsClient() {
        if (ssl)
            SSL_free(ssl);
        if (ctx)
            SSL_CTX_free(ctx);
        if (fd >= 0)
            ::close(fd);
    }
    bool Connect(const std::string& port, const std::string& identity, const std::string& caPem) {
        ctx = SSL_CTX_new(TLS_client_method());
        std::unique_ptr<BIO, decltype(&BIO_free)> ca(BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size())),
                                                     BIO_free);
        X509* root = PEM_read_bio_X509(ca.get(), nullptr, nullptr, nullptr);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root);
        X509_free(root);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        if (!identity.empty()) {
            std::unique_ptr<BIO, decltype(&BIO_free)> b(
                BIO_new_mem_buf(identity.data(), static_cast<int>(identity.size())), BIO_free);
            X509* cert = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
            std::unique_ptr<BIO, decltype(&BIO_free)> k(
                BIO_new_mem_buf(identity.data(), static_cast<int>(identity.size())), BIO_free);
            EVP_PKEY* key = PEM_read_bio_PrivateKey(k.get(), nullptr, nullptr, nullptr);
            ERR_clear_error();
            if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
                return false;
            X509_free(cert);
            EVP_PKEY_free(key);
        }
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return false;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        return SSL_connect(ssl) == 1;
    }
    bool Write(const std::string& data) {
        return SSL_write(ssl, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
    }
    bool ReadExact(size_t n, std::string& out) {
        out.clear();
        char buf[4096];
        while (out.size() < n) {
            int got = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
            if (got <= 0)
                return false;
            out.append(buf, static_cast<size_t>(got));
        }
        return true;
    }
    // The next frame with a body, whole (length and format byte included); keep-alive frames are skipped.
    std::string ReadFrame() {
        for (;;) {
            std::string head, body;
            if (!ReadExact(4, head))
                return {};
            uint32_t n = 0;
            std::memcpy(&n, head.data(), 4);
            if (n == 0)
                continue;
            if (n > (1u << 20) || !ReadExact(n, body))
                return {};
            return head + body;
        }
    }
    std::string ReadAll() {
        std::string out;
        char buf[4096];
        int got;
        while ((got = SSL_read(ssl, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(got));
        return out;
    }

private:
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    ::SSL* ssl = nullptr;
};

const std::string kHelloNode1 =
    Frame(H("A4") + T("cmd") + T("hello") + T("ping") + H("14") + T("proto") + H("03") + T("tag") + T("central-1-0"));

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        tarnwick::SSL::Initialize();
        options.root = dir / "root";
        options.caDir = velmora_test::SourceDir() + "/docs/dev-ca";
        options.pingSeconds = 20;
        std::ifstream in(options.caDir + "/ca.pem");
        caPem.assign(std::istreambuf_iterator<char>(in), {});
        ::mkdir(options.root.c_str(), 0700);
        Store store;
        std::string error;
        ASSERT_TRUE(store.Open(DatabasePath(options.root), error));
        ASSERT_TRUE(store.AddAccount("a@b.c", "pw", 1, error));
        store.Close();
        // Another test running at the same time may take a port between the look and the bind.
        for (int attempt = 0; attempt < 5 && !server; ++attempt) {
            options.masterPorts = {FreePort(), FreePort()};
            options.webPort = FreePort();
            server = std::make_unique<CentralServer>(options);
            if (!server->Start(error))
                server.reset();
        }
        ASSERT_TRUE(server) << error;
    }
    void StartServer() {
        server = std::make_unique<CentralServer>(options);
        std::string error;
        ASSERT_TRUE(server->Start(error)) << error;
    }

    std::string EnrolNode(const std::string& name, const std::string& hid, std::string* nid = nullptr) {
        Enrolment e;
        e.port = options.webPort;
        e.email = "a@b.c";
        e.password = "pw";
        e.name = name;
        e.hid = hid;
        std::string identity;
        WebResult r = Enrol(e, identity);
        EXPECT_FALSE(identity.empty()) << r.error << " " << r.body.toStyledString();
        if (nid)
            *nid = r.body["nid"].asString();
        return identity;
    }

    velmora_test::TempDir dir;
    ServerOptions options;
    std::string caPem;
    std::unique_ptr<CentralServer> server;
};

} // namespace

TEST_F(ServerTest, EnrolThenLoginWithFramesWrittenByHand) {
    std::string nid1, nid2;
    std::string id1 = EnrolNode("n1", "HID-1", &nid1);
    ASSERT_EQ(nid1, "1");
    std::ofstream(dir / "n1.pem") << id1;
    EXPECT_NE(Shell("openssl verify -CAfile " + options.caDir + "/ca.pem " + (dir / "n1.pem") + " 2>&1").find(": OK"),
              std::string::npos);

    auto c1 = std::make_unique<TlsClient>();
    ASSERT_TRUE(c1->Connect(options.masterPorts[0], id1, caPem));
    EXPECT_EQ(c1->ReadFrame(), kHelloNode1);

    const std::string login =
        H("A5") + T("cmd") + T("login") + T("email") + T("a@b.c") + T("proto") + H("03") + T("tag") + T("t1") +
        T("x_node") + H("A1") + T("node") + H("A3") +                             //
        T("addr") + H("A1") + T("127.0.0.1:4000") + H("F5") +                      //
        T("devs") + H("A1") + T("USB/1.2") + H("A2") +                             //
        T("info") + H("A3") + T("kind") + T("usb") + T("name") + T("Disk") + T("nick") + T("") + //
        T("st") + T("onl") +                                                       //
        T("udp") + H("F4");
    ASSERT_TRUE(c1->Write(Frame(login)));
    const std::string serial = server->GetStore().GetNode(1)->serial;
    const std::string answer =
        H("A7") + T("cmd") + T("login") + T("err") + T("OK") + T("nid") + T("1") + T("server") +
        T("velmora-central") + T("tag") + T("t1") +                                               //
        T("x_accs") + H("A3") + T("accs") + H("A1") + T("1") + H("A4") +                          //
        T("email") + T("a@b.c") + T("invites") + H("A0") + T("lvl") + H("01") +                  //
        T("nodes") + H("A1") + T("1") + H("A8") +                                                 //
        T("addr") + H("A1") + T("127.0.0.1:4000") + H("F5") +                                     //
        T("devs") + H("A1") + T("USB/1.2") + H("A2") + T("info") + H("A3") + T("kind") + T("usb") + T("name") +
        T("Disk") + T("nick") + T("") + T("st") + T("onl") +                                      //
        T("direct") + H("A0") + T("eip") + H("F4") + T("name") + T("n1") + T("ssl_crt_no") + T(serial) +
        T("st") + T("onl") + T("udp") + H("F4") +                                                 //
        T("diff") + H("F4") + T("uid") + T("1") +                                                 //
        T("x_banners") + H("A2") + T("banners") + H("A0") + T("diff") + H("F4");
    EXPECT_EQ(c1->ReadFrame(), Frame(answer));

    // A second node, on the second port.
    std::string id2 = EnrolNode("n2", "HID-2", &nid2);
    ASSERT_EQ(nid2, "2");
    TlsClient c2;
    ASSERT_TRUE(c2.Connect(options.masterPorts[1], id2, caPem));
    std::string hello2 = c2.ReadFrame();
    EXPECT_NE(hello2.find(T("central-2-0")), std::string::npos);
    ASSERT_TRUE(c2.Write(Frame(H("A3") + T("cmd") + T("login") + T("proto") + H("03") + T("tag") + T("t1"))));
    EXPECT_NE(c2.ReadFrame().find(T("err") + T("OK")), std::string::npos);
    std::string online = c1->ReadFrame();
    EXPECT_NE(online.find(T("inf_acc")), std::string::npos);
    EXPECT_NE(online.find(T("central-1-1")), std::string::npos);

    // A rename on node 2 reaches node 1 as this difference.
    ASSERT_TRUE(c2.Write(Frame(H("A4") + T("cmd") + T("node_set_name") + T("name") + T("renamed") + T("nid") +
                               T("2") + T("tag") + T("t2"))));
    const std::string diff = H("A3") + T("cmd") + T("inf_acc") + T("tag") + T("central-1-2") + T("x_accs") + H("A2") +
                             T("accs") + H("A1") + T("1") + H("A1") + T("nodes") + H("A1") + T("2") + H("A1") +
                             T("name") + T("renamed") + T("diff") + H("F5");
    EXPECT_EQ(c1->ReadFrame(), Frame(diff));

    // Node 1 drops: node 2 hears it went off.
    c1.reset();
    std::string off;
    for (int i = 0; i < 5 && off.find(T("off")) == std::string::npos; ++i)
        off = c2.ReadFrame();
    EXPECT_NE(off.find(T("1") + H("A1") + T("st") + T("off")), std::string::npos);
}

TEST_F(ServerTest, OpensslClientWithTheNodeCertificateGetsHello) {
    std::string id1 = EnrolNode("n1", "HID-1");
    size_t key = id1.find("-----BEGIN PRIVATE KEY-----");
    ASSERT_NE(key, std::string::npos);
    std::ofstream(dir / "cert.pem") << id1.substr(0, key);
    std::ofstream(dir / "key.pem") << id1.substr(key);
    const std::string base = "sleep 2 | timeout 20 openssl s_client -connect 127.0.0.1:" + options.masterPorts[0] +
                             " -CAfile " + options.caDir + "/ca.pem -quiet -no_ign_eof";
    std::string got = Shell(base + " -cert " + (dir / "cert.pem") + " -key " + (dir / "key.pem") + " 2>/dev/null");
    EXPECT_EQ(got.substr(0, kHelloNode1.size()), kHelloNode1);
    // Without a client certificate the server does not talk.
    got = Shell(base + " 2>/dev/null");
    EXPECT_EQ(got.find("hello"), std::string::npos);
}

TEST_F(ServerTest, WebRefusalsOverHttps) {
    EnrolNode("n1", "HID-1");
    FormFields add = {{"ver", "1"},   {"email", "a@b.c"}, {"password", "pw"}, {"platform", "Linux"},
                      {"name", "n1"}, {"hid", "HID-1"},   {"csr", "x"},       {"timestamp", "1"}};
    WebResult again = PostSigned("127.0.0.1", options.webPort, "/nodes/add", add);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.body["error"].asString(), "NODE_EXISTS");
    add[2].second = "wrong";
    EXPECT_EQ(PostSigned("127.0.0.1", options.webPort, "/nodes/add", add).body["error"].asString(),
              "WRONG_PASSWORD");

    TlsClient raw;
    ASSERT_TRUE(raw.Connect(options.webPort, "", caPem));
    const std::string body = "ver=1&timestamp=1&token=00000000000000000000000000000000";
    ASSERT_TRUE(raw.Write("POST /version/info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n"));
    std::string reply = raw.ReadAll();
    EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 403 ");
    EXPECT_NE(reply.find("\"BAD_TOKEN\""), std::string::npos);
}

TEST_F(ServerTest, HostileWebRequestsAreBounded) {
    struct Case {
        std::string request;
        const char* status;
    } cases[] = {
        {"GET /version/info HTTP/1.1\r\nHost: x\r\n\r\n", "405"},
        {"POST /version/info HTTP/1.1\r\n\r\n", "411"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "501"},
        {"POST /x HTTP/1.1\r\nContent-Length: 999999\r\n\r\n", "413"},
        {"POST /x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "400"},
        {"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "400"},
        {"POST /x HTTP/1.1\r\nX: " + std::string(9000, 'a'), "431"},
        {"BLAH\r\n\r\n", "400"},
    };
    for (const auto& c : cases) {
        TlsClient raw;
        ASSERT_TRUE(raw.Connect(options.webPort, "", caPem));
        raw.Write(c.request);
        std::string reply = raw.ReadAll();
        EXPECT_EQ(reply.substr(0, 13), std::string("HTTP/1.1 ") + c.status + " ") << c.request.substr(0, 60);
        size_t head = reply.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos);
        EXPECT_NE(reply.find("Content-Length: " + std::to_string(reply.size() - head - 4)), std::string::npos)
            << "the GUI's client needs the length";
    }
}

TEST_F(ServerTest, RestartKeepsAccountsNodesAndBanners) {
    std::string nid;
    std::string id1 = EnrolNode("n1", "HID-1", &nid);
    Json::Value banner;
    banner["valid"] = true;
    banner["text"] = "welcome";
    server->GetStore().SetBanner("w", banner);
    {
        TlsClient c;
        ASSERT_TRUE(c.Connect(options.masterPorts[0], id1, caPem));
        c.ReadFrame();
        ASSERT_TRUE(c.Write(Frame(H("A3") + T("cmd") + T("login") + T("proto") + H("03") + T("tag") + T("t1"))));
        c.ReadFrame();
        EXPECT_EQ(server->GetStore().GetNode(1)->st, "onl");
    }
    server->Stop();
    server.reset();
    StartServer();

    auto node = server->GetStore().GetNode(std::stoll(nid));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->st, "off") << "no link outlives the server";
    EXPECT_EQ(node->name, "n1");
    TlsClient c;
    ASSERT_TRUE(c.Connect(options.masterPorts[1], id1, caPem));
    EXPECT_EQ(c.ReadFrame(), kHelloNode1);
    ASSERT_TRUE(c.Write(Frame(H("A3") + T("cmd") + T("login") + T("proto") + H("03") + T("tag") + T("t1"))));
    std::string answer = c.ReadFrame();
    EXPECT_NE(answer.find(T("err") + T("OK")), std::string::npos);
    EXPECT_NE(answer.find(T("welcome")), std::string::npos);
    // The same hardware id is still enrolled.
    FormFields add = {{"ver", "1"},   {"email", "a@b.c"}, {"password", "pw"}, {"platform", "Linux"},
                      {"name", "n1"}, {"hid", "HID-1"},   {"csr", "x"},       {"timestamp", "1"}};
    EXPECT_EQ(PostSigned("127.0.0.1", options.webPort, "/nodes/add", add).body["error"].asString(), "NODE_EXISTS");
}

TEST_F(ServerTest, RenewedCertificateReplacesTheOldOne) {
    std::string id1 = EnrolNode("n1", "HID-1");
    const std::string oldSerial = server->GetStore().GetNode(1)->serial;
    std::string csr, key;
    tarnwick::SSL::GenerateCSR("_", "HID-1", csr, key);
    ASSERT_FALSE(csr.empty());
    {
        TlsClient c;
        ASSERT_TRUE(c.Connect(options.masterPorts[0], id1, caPem));
        c.ReadFrame();
        ASSERT_TRUE(c.Write(Frame(H("A3") + T("cmd") + T("login") + T("proto") + H("03") + T("tag") + T("t1"))));
        c.ReadFrame();
        ASSERT_TRUE(c.Write(Frame(H("A5") + T("cmd") + T("get_new_certificate") + T("csr") + T(csr) + T("email") +
                                  T("a@b.c") + T("hid") + T("HID-1") + T("tag") + T("t2"))));
        std::string answer = c.ReadFrame();
        ASSERT_GT(answer.size(), 5u);
        if (answer[4] == 4) { // large answers travel deflated
            std::string out(1 << 20, '\0');
            uLongf len = out.size();
            ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                                 reinterpret_cast<const Bytef*>(answer.data() + 5), answer.size() - 5),
                      Z_OK);
            answer = answer.substr(0, 5) + out.substr(0, len);
        }
        EXPECT_NE(answer.find(T("err") + T("OK")), std::string::npos);
        EXPECT_NE(answer.find("BEGIN CERTIFICATE"), std::string::npos);
    }
    const std::string newSerial = server->GetStore().GetNode(1)->serial;
    EXPECT_NE(newSerial, oldSerial);
    // The replaced certificate no longer logs in: the node is told so.
    TlsClient stale;
    ASSERT_TRUE(stale.Connect(options.masterPorts[0], id1, caPem));
    std::string bye = stale.ReadFrame();
    EXPECT_NE(bye.find(T("goodbye")), std::string::npos);
    EXPECT_NE(bye.find(T("bad_certificate")), std::string::npos);
}
