/*
 * Drives Net::SSLSocket, Net::CreateSSL, SSL::ProbePeer and Net::CreateSSLTransport over loopback
 * TCP pairs, usually with our own code at both ends. Establish runs the accepting handshake on a
 * second thread while the connecting one runs on the caller's, because each blocks until the other
 * answers. Tests cover heavy full-duplex traffic from four threads, Close waking blocked calls and
 * ending cleanly at the peer, and peer shutdown with and without close_notify. They also cover
 * receive and handshake timeouts, probing a node's serial and id, and the transport's callbacks
 * and counters. The fixture's anonymous DH context serves the tests that need no certificates.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "TlsTestSupport.h"
#include "common/Core/Semaphore.h"
#include "common/Net/ProbePeer.h"
#include "common/Net/SSLSocket.h"
#include "common/SSL/Certificate.h"
#include "common/SSL/Context.h"
#include "common/SSL/SSL.h"

using namespace tarnwick;
using namespace std::chrono_literals;
using tls_test::DevCA;
using tls_test::LogCapture;

namespace {

constexpr int kTimeoutMs = 20000;
// Bound on waiting for a thread that must end; only a hang reaches it.
constexpr auto kHang = 30s;

// Both ends of one handshaked connection. The raw descriptors are kept so tests can set socket
// options on them. A side whose handshake failed has a null socket, and Establish has already
// closed its descriptor.
struct Pair {
    std::unique_ptr<Net::SSLSocket> client, server;
    int clientFd = -1, serverFd = -1;
};

// Handshakes a loopback connection between two of our own ends.
Pair Establish(const SSL::Context& clientCtx, const SSL::Context& serverCtx) {
    auto [c, s] = tls_test::TcpPair();
    // The accepting handshake runs on another thread because each side's CreateSSL waits for the
    // other's messages. get() collects it once the connecting side has returned.
    auto accepted = std::async(std::launch::async, [&, s = s] { return Net::CreateSSL(s, serverCtx, true, kTimeoutMs); });
    Net::SSLPtr clientSsl = Net::CreateSSL(c, clientCtx, false, kTimeoutMs);
    Net::SSLPtr serverSsl = accepted.get();
    Pair p;
    p.clientFd = c;
    p.serverFd = s;
    // Callers must check both pointers, since either side may have failed alone.
    if (clientSsl)
        p.client = std::make_unique<Net::SSLSocket>("client", std::move(clientSsl));
    else
        close(c);
    if (serverSsl)
        p.server = std::make_unique<Net::SSLSocket>("server", std::move(serverSsl));
    else
        close(s);
    return p;
}

// A byte that depends on its position, so a reader spots lost, duplicated or reordered data. The
// seed keeps the two directions apart. i * 131 alone repeats every 256 bytes, and XOR with i >> 9
// changes each 512-byte block. For example, seed 1 gives 1 at i = 0 and 0 at i = 512.
uint8_t PatternByte(uint64_t i, uint8_t seed) { return static_cast<uint8_t>((i * 131 + seed) ^ (i >> 9)); }

class TlsSockets : public ::testing::Test {
protected:
    void SetUp() override {
        SSL::Initialize();
        LogCapture::Get().Clear();
        // Every test in this fixture gets an anonymous context, used for both ends wherever
        // certificates don't matter.
        dh = SSL::CreateContextDH();
        ASSERT_TRUE(dh);
    }
    SSL::Context dh;
};

// Both directions of both ends at once, each from its own thread, as the
// transport's send and receive loops use a socket.
void FullDuplex(Pair& p) {
    // 3 MiB in each direction.
    constexpr uint64_t kBytes = 3 * 1024 * 1024;
    auto writer = [](Net::SSLSocket* s, uint8_t seed) {
        // The chunk is larger than the biggest step (at most 69997), so any step fits.
        std::vector<uint8_t> chunk(70000);
        uint64_t done = 0;
        size_t step = 1;
        while (done < kBytes) {
            // The last step is cut down to what remains.
            const size_t n = std::min<uint64_t>(kBytes - done, step);
            for (size_t i = 0; i < n; ++i)
                chunk[i] = PatternByte(done + i, seed);
            int error = 0;
            const int w = s->Send(chunk.data(), n, error);
            if (w <= 0)
                return false;
            // Only bytes that Send accepted are counted. The next chunk is regenerated from that
            // offset, so a short write resumes the pattern exactly where it stopped.
            done += static_cast<uint64_t>(w);
            // From 1 the steps run 8, 57, 400, 2801, 19608, 67260, 50839 and so on.
            step = step * 7 % 69997 + 1; // sizes from one byte to several records
        }
        return true;
    };
    auto reader = [](Net::SSLSocket* s, uint8_t seed) {
        std::vector<uint8_t> buffer(50000);
        uint64_t done = 0;
        while (done < kBytes) {
            int error = 0;
            const int n = s->Recv(buffer.data(), buffer.size(), error);
            if (n <= 0)
                return false;
            // Every byte is compared with the pattern at its offset in the stream, across read
            // boundaries.
            for (int i = 0; i < n; ++i)
                if (buffer[static_cast<size_t>(i)] != PatternByte(done + static_cast<uint64_t>(i), seed))
                    return false;
            done += static_cast<uint64_t>(n);
        }
        return true;
    };
    // Each reader uses the seed of the writer at the other end: the client writes seed 1 for the
    // server, and the server writes seed 2 for the client.
    auto w1 = std::async(std::launch::async, writer, p.client.get(), 1);
    auto w2 = std::async(std::launch::async, writer, p.server.get(), 2);
    auto r1 = std::async(std::launch::async, reader, p.server.get(), 1);
    auto r2 = std::async(std::launch::async, reader, p.client.get(), 2);
    // Every future must finish within kHang before get() is called, so a deadlock fails the test
    // instead of stalling it.
    for (auto* f : {&w1, &w2, &r1, &r2})
        ASSERT_EQ(f->wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(w1.get());
    EXPECT_TRUE(w2.get());
    EXPECT_TRUE(r1.get());
    EXPECT_TRUE(r2.get());
    // The socket counters must equal the payload exactly in both directions.
    EXPECT_EQ(p.client->GetSent(), kBytes);
    EXPECT_EQ(p.client->GetReceived(), kBytes);
    EXPECT_EQ(p.server->GetSent(), kBytes);
    EXPECT_EQ(p.server->GetReceived(), kBytes);
}

TEST_F(TlsSockets, FullDuplexAnonymous) {
    Pair p = Establish(dh, dh);
    ASSERT_TRUE(p.client && p.server);
    EXPECT_EQ(p.client->GetKind(), 1);
    FullDuplex(p);
}

TEST_F(TlsSockets, FullDuplexNode) {
    if (!DevCA().ok)
        GTEST_SKIP() << "the built-in root is not the development authority";
    const int64_t now = time(nullptr);
    // Two identities under the same root, node ids "1" and "2", valid for ten minutes.
    SSL::Context a = SSL::CreateContext(tls_test::MakeNodeIdentity(DevCA().cert, DevCA().key, "1", 1, now - 60, now + 600), "");
    SSL::Context b = SSL::CreateContext(tls_test::MakeNodeIdentity(DevCA().cert, DevCA().key, "2", 2, now - 60, now + 600), "");
    Pair p = Establish(a, b);
    ASSERT_TRUE(p.client && p.server);
    FullDuplex(p);
}

TEST_F(TlsSockets, CloseWakesBlockedReaderAndWriter) {
    Pair p = Establish(dh, dh);
    ASSERT_TRUE(p.client && p.server);
    Net::SSLSocket* s = p.client.get();
    std::atomic<int> readError{0}, writeError{0};
    // The peer reads nothing, so the writer soon waits for buffer space.
    auto reader = std::async(std::launch::async, [&] {
        char b[64];
        int e = 0;
        const int n = s->Recv(b, sizeof b, e);
        readError = e;
        return n;
    });
    auto writer = std::async(std::launch::async, [&] {
        std::vector<char> data(1 << 16, 'x');
        int e = 0;
        for (;;) {
            if (s->Send(data.data(), data.size(), e) <= 0)
                break;
        }
        writeError = e;
        return true;
    });
    std::this_thread::sleep_for(200ms); // let both block
    // Close is called from a third thread while the Recv and the Send are both blocked, and it
    // must wake both.
    std::thread closer([&] { s->Close(); });
    closer.join();
    ASSERT_EQ(reader.wait_for(kHang), std::future_status::ready);
    ASSERT_EQ(writer.wait_for(kHang), std::future_status::ready);
    EXPECT_LE(reader.get(), 0);
    // Both blocked calls report 128 in their error out-parameter.
    EXPECT_EQ(readError.load(), 128);
    EXPECT_EQ(writeError.load(), 128);
    EXPECT_FALSE(s->IsOpen());
    // The descriptor lives on until the destructor: a later call fails cleanly.
    int e = 0;
    char b[4];
    EXPECT_EQ(s->Recv(b, sizeof b, e), -1);
    EXPECT_EQ(e, 128);
    s->Close(); // twice is harmless
}

TEST_F(TlsSockets, CloseDuringHeavyWritesEndsCleanlyAtThePeer) {
    // The close_notify must not be interleaved with a record being written
    // on another thread; the peer then sees a clean end, not a broken record.
    for (int round = 0; round < 10; ++round) {
        Pair p = Establish(dh, dh);
        ASSERT_TRUE(p.client && p.server);
        auto writer = std::async(std::launch::async, [&] {
            // One more than the 16384-byte TLS record limit, so each Send spans two records.
            std::vector<char> data(16384 + 7, 'w');
            int e = 0;
            while (p.client->Send(data.data(), data.size(), e) > 0) {
            }
            return e;
        });
        auto drain = std::async(std::launch::async, [&] {
            std::vector<char> b(1 << 16);
            int e = 0;
            while (p.server->Recv(b.data(), b.size(), e) > 0) {
            }
            return e;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 3));
        p.client->Close();
        ASSERT_EQ(writer.wait_for(kHang), std::future_status::ready);
        ASSERT_EQ(drain.wait_for(kHang), std::future_status::ready);
        // Every round must end with 128 at the writer and 108 at the draining peer, the code a
        // peer close gives.
        EXPECT_EQ(writer.get(), 128) << round;
        EXPECT_EQ(drain.get(), 108) << round;
    }
}

TEST_F(TlsSockets, PeerCloseIsClosedByPeer) {
    struct Case {
        const char* what;
        bool closeNotify;
    } const cases[] = {{"with close_notify", true}, {"TCP close without close_notify", false}};
    for (const Case& c : cases) {
        auto [cfd, sfd] = tls_test::TcpPair();
        auto accepted = std::async(std::launch::async, [&, sfd = sfd] { return Net::CreateSSL(sfd, dh, true, kTimeoutMs); });
        Net::SSLPtr clientSsl = Net::CreateSSL(cfd, dh, false, kTimeoutMs);
        Net::SSLPtr serverSsl = accepted.get();
        ASSERT_TRUE(clientSsl && serverSsl);
        Net::SSLSocket client("client", std::move(clientSsl));
        int e = 0;
        // Two bytes are written straight through OpenSSL before the shutdown, so the client reads
        // data first and the end afterwards.
        ASSERT_EQ(SSL_write(serverSsl.get(), "ab", 2), 2);
        if (c.closeNotify) {
            Net::SSLSocket server("server", std::move(serverSsl)); // closes on destruction
        } else {
            serverSsl.reset(); // frees the session without a word
            close(sfd);
        }
        char b[8];
        // Either way the client gets the two bytes, then 0 with 108, and then counts itself
        // closed. A missing close_notify is handled the same as a clean one.
        EXPECT_EQ(client.Recv(b, sizeof b, e), 2) << c.what;
        EXPECT_EQ(client.Recv(b, sizeof b, e), 0) << c.what;
        EXPECT_EQ(e, 108) << c.what;
        EXPECT_FALSE(client.IsOpen()) << c.what;
    }
}

TEST_F(TlsSockets, ReceiveTimeoutOfTheDescriptorHolds) {
    Pair p = Establish(dh, dh);
    ASSERT_TRUE(p.client && p.server);
    // As the endpoint probe sets it: a silent peer ends the read with 138.
    timeval tv{0, 200 * 1000};
    // A 200 ms receive timeout on the client's descriptor, while the server never writes.
    ASSERT_EQ(setsockopt(p.clientFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    char b[8];
    int e = 0;
    // The read gives up with -1 and 138 instead of blocking.
    EXPECT_EQ(p.client->Recv(b, sizeof b, e), -1);
    EXPECT_EQ(e, 138);
    // The link is still good afterwards.
    EXPECT_EQ(p.server->Send("ok", 2, e), 2);
    EXPECT_EQ(p.client->Recv(b, sizeof b, e), 2);
}

TEST_F(TlsSockets, HandshakesEndAtTheirTimeout) {
    for (bool server : {false, true}) {
        // The peer is connected but never says a word.
        auto [ours, silent] = tls_test::TcpPair();
        // The flags are taken before the attempt, to show that CreateSSL puts them back after its
        // 300 ms timeout.
        const int flags = fcntl(ours, F_GETFL);
        EXPECT_FALSE(Net::CreateSSL(ours, dh, server, 300)) << server;
        EXPECT_TRUE(LogCapture::Get().Has(server ? "Failed to perform SSL accept" : "Failed to perform SSL connect"));
        // The socket is still the caller's, open and in its former mode.
        EXPECT_EQ(fcntl(ours, F_GETFL), flags);
        // The descriptor still sends. MSG_NOSIGNAL keeps a broken pipe from raising SIGPIPE.
        EXPECT_EQ(send(ours, "x", 1, MSG_NOSIGNAL), 1);
        close(ours);
        close(silent);
    }
}

TEST_F(TlsSockets, NoSessionMeansNoStream) {
    // A socket with no session fails reads and writes with 128. A zero-length Recv still returns
    // 0, and Close on it is allowed.
    Net::SSLSocket none("none", nullptr);
    int e = 0;
    char b[4];
    EXPECT_EQ(none.Recv(b, sizeof b, e), -1);
    EXPECT_EQ(e, 128);
    e = 0;
    EXPECT_EQ(none.Send(b, sizeof b, e), -1);
    EXPECT_EQ(e, 128);
    EXPECT_EQ(none.Recv(b, 0, e), 0);
    EXPECT_FALSE(none.IsOpen());
    none.Close();
}

// --- transports and probes over node contexts --------------------------------

class NodeLinks : public TlsSockets {
protected:
    void SetUp() override {
        TlsSockets::SetUp();
        if (!DevCA().ok)
            GTEST_SKIP() << "the built-in root is not the development authority";
        const int64_t now = time(nullptr);
        ours = SSL::CreateContext(tls_test::MakeNodeIdentity(DevCA().cert, DevCA().key, "1", 1, now - 60, now + 600), "");
        ASSERT_TRUE(ours);
        tls_test::WriteFile(pki.Path("dev.pem"), DevCA().cert);
        tls_test::WriteFile(pki.Path("dev.key"), DevCA().key);
    }
    // A node certificate made by openssl(1) under the built-in root.
    void MakeNode(const std::string& name, const std::string& subject, const std::string& serial) {
        // Node leaves signed by dev.pem, with an explicit serial and usable for both server and
        // client authentication.
        pki.MakeLeaf(name, "dev", subject, "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth", serial);
    }
    tls_test::OpenSSLServer Serve(const std::string& name) {
        // -Verify 1 makes the server demand a client certificate under dev.pem, so the probe must
        // present ours.
        return tls_test::OpenSSLServer({"-cert", pki.Path(name + ".pem"), "-key", pki.Path(name + ".key"), "-CAfile",
                                        pki.Path("dev.pem"), "-Verify", "1", "-naccept", "1"});
    }
    SSL::Context ours;
    tls_test::Pki pki;
};

TEST_F(NodeLinks, ProbeReadsNodeIdAndSerial) {
    // The common name must be "node N" or just "N", with N fitting in 64 bits. Any other form
    // fails the probe, which still reports the serial and gives node id 0.
    struct Case {
        const char* subject;
        bool ok;
        int64_t nodeId;
    } const cases[] = {
        {"/CN=node 12345", true, 12345},
        {"/CN=12345", true, 12345},
        {"/CN=host 12345", false, 0},
        {"/CN=node", false, 0},
        {"/CN=node 99999999999999999999", false, 0}, // beyond 64 bits
    };
    // The file name follows the serial, starting at 900, so each case gets its own certificate.
    int serial = 900;
    for (const Case& c : cases) {
        const std::string name = "n" + std::to_string(serial);
        MakeNode(name, c.subject, std::to_string(serial));
        auto server = Serve(name);
        LogCapture::Get().Clear();
        const int fd = tls_test::ConnectLoopback(server.Port());
        // The -5 values prove that ProbePeer writes both outputs.
        int64_t gotSerial = -5, gotNode = -5;
        EXPECT_EQ(SSL::ProbePeer(fd, ours, gotSerial, gotNode, kTimeoutMs), c.ok) << c.subject;
        EXPECT_EQ(gotSerial, serial) << c.subject;
        EXPECT_EQ(gotNode, c.nodeId) << c.subject;
        if (!c.ok) {
            // substr(4) drops "/CN=", leaving the name as it appears in the log.
            const std::string cn = std::string(c.subject).substr(4);
            EXPECT_EQ(LogCapture::Get().Count("Unable to parse CN: '" + cn + "'", 1), 1) << LogCapture::Get().All();
        }
        // The socket is left to the caller, open and blocking.
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(close(fd), 0);
        ++serial;
    }
}

TEST_F(NodeLinks, ProbeOfASilentPeerEnds) {
    auto [fd, silent] = tls_test::TcpPair();
    int64_t serial = 1, node = 1;
    // A peer that never answers ends the probe after 300 ms. The probe fails and zeroes both
    // outputs.
    EXPECT_FALSE(SSL::ProbePeer(fd, ours, serial, node, 300));
    EXPECT_EQ(serial, 0);
    EXPECT_EQ(node, 0);
    EXPECT_TRUE(LogCapture::Get().Has("Failed to create SSL.", 1));
    close(fd);
    close(silent);
}

TEST_F(NodeLinks, ProbeDoesNotWaitForeverForTheClosingReply) {
    // Our own server completes the handshake and then never answers close_notify.
    const int64_t now = time(nullptr);
    SSL::Context peer =
        SSL::CreateContext(tls_test::MakeNodeIdentity(DevCA().cert, DevCA().key, "4242", 31, now - 60, now + 600), "");
    auto [fd, serverFd] = tls_test::TcpPair();
    // The semaphore holds the server after its handshake, so it never reads the probe's
    // close_notify until the probe has returned.
    Core::Semaphore probed;
    auto server = std::async(std::launch::async, [&, s = serverFd] {
        Net::SSLPtr ssl = Net::CreateSSL(s, peer, true, kTimeoutMs);
        probed.WaitFor(30000);
        return ssl != nullptr;
    });
    int64_t serial = 0, node = 0;
    // The probe returns within its 1000 ms even though no closing reply ever comes.
    EXPECT_TRUE(SSL::ProbePeer(fd, ours, serial, node, 1000));
    probed.Post();
    // The serial 31 and node id "4242" passed to MakeNodeIdentity come back through the probe.
    EXPECT_EQ(serial, 31);
    EXPECT_EQ(node, 4242);
    EXPECT_TRUE(server.get());
    close(fd);
    close(serverFd);
}

TEST_F(NodeLinks, TransportSerialsOfLargeCertificateSerials) {
    // 20-byte serials that differ only in their last byte.
    MakeNode("big1", "/CN=node 1", "0x5A1F00000000000000000000000000000000000A");
    MakeNode("big2", "/CN=node 2", "0x5A1F00000000000000000000000000000000000B");
    std::vector<int64_t> serials;
    for (const char* name : {"big1", "big2"}) {
        auto server = Serve(name);
        const int fd = tls_test::ConnectLoopback(server.Port());
        int64_t serial = 0;
        // The last argument receives a serial derived from the peer's certificate. These 20-byte
        // serials do not fit in int64, yet the two results must be positive and must differ.
        auto transport = Net::CreateSSLTransport(ours, false, name, fd, &serial);
        ASSERT_TRUE(transport);
        EXPECT_TRUE(LogCapture::Get().Has("Cert serial of '" + std::string(name) + "' is " + std::to_string(serial)));
        serials.push_back(serial);
        // Each transport is ended before its server goes out of scope.
        transport->Terminate();
    }
    EXPECT_GT(serials[0], 0);
    EXPECT_GT(serials[1], 0);
    EXPECT_NE(serials[0], serials[1]);
}

TEST_F(TlsSockets, TransportsOverTls) {
    auto [c, s] = tls_test::TcpPair();
    auto accepted =
        std::async(std::launch::async, [&, s = s] { return Net::CreateSSLTransport(dh, true, "gui", s); });
    // 99 proves the transport overwrites the serial.
    int64_t serial = 99;
    IO::Transport::Ptr client = Net::CreateSSLTransport(dh, false, "daemon", c, &serial);
    IO::Transport::Ptr server = accepted.get();
    ASSERT_TRUE(client && server);
    EXPECT_EQ(serial, 0); // the anonymous peer has no certificate
    // The context value is a small integer here: 1 on the accepting side and 2 on the connecting
    // side.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(server->GetContext()), 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(client->GetContext()), 2u);
    EXPECT_EQ(client->GetName(), "daemon");
    EXPECT_EQ(client->GetKind(), 1);

    // An exact read of 4 when the peer sends 2 and closes: 2 bytes, closed by peer.
    std::promise<std::pair<std::string, int>> got;
    // The callback fires once with whatever arrived and the error. The promise carries that result
    // to this thread.
    ASSERT_TRUE(server->RecvExact(4, [&](const uint8_t* data, size_t n, int error) {
        got.set_value({std::string(reinterpret_cast<const char*>(data), n), error});
    }));
    int error = 0;
    EXPECT_EQ(client->SendSync("hi", 2, error), 2);
    // Ending the client after two bytes cuts the exact read of four short.
    client->Terminate();
    auto result = got.get_future();
    ASSERT_EQ(result.wait_for(kHang), std::future_status::ready);
    const auto [data, recvError] = result.get();
    EXPECT_EQ(data, "hi");
    EXPECT_EQ(recvError, 108);
    uint64_t received = 0, sent = 0;
    // The received counter holds only the two bytes that actually arrived.
    server->GetTraffic(received, sent);
    EXPECT_EQ(received, 2u);
    server->Terminate();
}

TEST_F(TlsSockets, FailedTransportLeavesTheSocketToTheCaller) {
    auto [c, silent] = tls_test::TcpPair();
    // With the peer already closed, the handshake fails, the serial is zeroed and the descriptor
    // stays open for the caller.
    close(silent); // the handshake meets a closed peer
    int64_t serial = 5;
    EXPECT_FALSE(Net::CreateSSLTransport(dh, false, "x", c, &serial));
    EXPECT_EQ(serial, 0);
    EXPECT_TRUE(LogCapture::Get().Has("Failed to create SSL object", 1));
    EXPECT_EQ(close(c), 0); // still ours to close
}

} // namespace
