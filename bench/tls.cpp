// Bytes per second through SSLSocket with the node context, and handshakes per
// second, each beside openssl(1) doing the same job with the same cipher.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "BenchRatio.h"
#include "common/Net/SSLSocket.h"
#include "common/SSL/Authority.h"
#include "common/SSL/Certificate.h"
#include "common/SSL/Context.h"
#include "common/SSL/SSL.h"

// The process environment is handed to posix_spawnp, so child processes inherit it, PATH included,
// which is needed to find "openssl".
extern char** environ;

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

// 64 << 20 is 67,108,864 bytes, sent over one connection per iteration.
constexpr size_t kBytes = 64u << 20; // per throughput iteration
// Handshakes per iteration; the per-handshake time is the iteration's wall time divided by this
// count.
constexpr int kHandshakes = 50;     // per handshake iteration

std::string ReadFile(const std::string& path) {
    // A path that cannot be opened yields an empty string.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    // The temporary stream truncates any existing file and closes when the statement ends.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Built once through Env(). Setup makes a temporary directory and reads the development CA
// certificate and key from the source tree, where the environment variable overrides the built-in
// path. It then signs two fresh requests into client and server identities and builds their
// contexts. It also writes PEM copies and a payload file there for the openssl children. cipher
// stays empty until the first connection of our own records it.
struct Setup {
    bool ok = false;
    std::string dir;
    SSL::Context client, server;
    std::string cipher;

    Setup() {
        SSL::Initialize();
        char tmpl[] = "/tmp/velmora-tls-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir = tmpl;
        const std::string source = std::getenv("VELMORA_SOURCE_DIR") ? std::getenv("VELMORA_SOURCE_DIR")
                                                                     : VELMORA_BENCH_SOURCE_DIR;
        const std::string caCert = ReadFile(source + "/docs/dev-ca/ca.pem");
        const std::string caKey = ReadFile(source + "/docs/dev-ca/ca.key");
        const int64_t now = time(nullptr);
        SSL::Identity ids[2];
        for (int i = 0; i < 2; ++i) {
            std::string request, key;
            SSL::GenerateCSR("_", "bench", request, key);
            // The validity window starts a minute before now and lasts one day. The CA certificate
            // is appended after the signed certificate to form the chain.
            ids[i] = {SSL::SignCertificateRequest(request, caCert, caKey, std::to_string(i + 1), i + 1, now - 60,
                                                  now + 86400) +
                          caCert,
                      key};
        }
        client = SSL::CreateContext(ids[0], "");
        server = SSL::CreateContext(ids[1], "");
        WriteFile(dir + "/ca.pem", caCert);
        WriteFile(dir + "/client.pem", ids[0].certificate);
        WriteFile(dir + "/client.key", ids[0].key);
        WriteFile(dir + "/server.pem", ids[1].certificate);
        WriteFile(dir + "/server.key", ids[1].key);
        // This payload becomes s_client's standard input, and it is the same size as the one our
        // throughput case sends.
        WriteFile(dir + "/data", std::string(kBytes, 'v'));
        // ok requires both contexts; without the CA files, signing fails and every benchmark
        // skips.
        ok = client && server;
    }
    // The temporary directory and everything written into it are removed when the static Setup is
    // destroyed at exit.
    ~Setup() {
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
};

Setup& Env() {
    // A function-local static, so the setup runs on first use and at most once.
    static Setup setup;
    return setup;
}

// Binding port zero lets the kernel choose a port, which getsockname reports back. The backlog of
// 64 exceeds the 50 handshake connections that can queue before being accepted.
int Listen(uint16_t& port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s, 64);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    return s;
}

int Connect(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The port is free when the probe socket closes, but nothing reserves it for the openssl server
// that binds it next.
uint16_t FreePort() {
    uint16_t port = 0;
    close(Listen(port));
    return port;
}

// A child with standard input from `in` and output to `out` (files; "" = /dev/null).
pid_t Spawn(const std::vector<std::string>& args, const std::string& in = "", const std::string& out = "") {
    // Standard error is duplicated from the redirected standard output, so both go to the same
    // file. The output file is created with mode 0600. The return value is -1 when the spawn
    // fails.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Blocks until the child exits and returns the raw wait status.
int Reap(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

bool WaitListening(uint16_t port) {
    // Up to 200 attempts 10 ms apart, so about two seconds before giving up.
    for (int i = 0; i < 200; ++i) {
        const int s = Connect(port);
        if (s >= 0) {
            close(s); // s_server counts this as one of its connections: callers allow for it
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// One connection of our own: handshake, the payload one way, close.
bool OursOnce(size_t bytes) {
    // A receiver thread accepts the connection, performs the server side of the handshake and
    // reads until Recv stops returning data. Meanwhile this thread connects, handshakes as client
    // and sends the payload in 64 KiB chunks. Success means the receiver counted exactly `bytes`.
    Setup& env = Env();
    uint16_t port = 0;
    const int listener = Listen(port);
    auto receiver = std::async(std::launch::async, [&] {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        Net::SSLPtr ssl = Net::CreateSSL(fd, env.server, true);
        if (!ssl) {
            close(fd);
            return size_t{0};
        }
        Net::SSLSocket socket("server", std::move(ssl));
        std::vector<char> buffer(1 << 16);
        size_t got = 0;
        int error = 0;
        for (int n; (n = socket.Recv(buffer.data(), buffer.size(), error)) > 0;)
            got += static_cast<size_t>(n);
        return got;
    });
    const int fd = Connect(port);
    Net::SSLPtr ssl = Net::CreateSSL(fd, env.client, false);
    close(listener);
    if (!ssl) {
        close(fd);
        receiver.get();
        return false;
    }
    // The first negotiated cipher is recorded here, and the reference cases pass it to openssl.
    // They therefore must run after this one.
    if (env.cipher.empty())
        env.cipher = SSL_get_cipher_name(ssl.get());
    {
        // The inner scope ends the client socket before receiver.get(), since the receiver returns
        // only once its Recv stops returning data.
        Net::SSLSocket socket("client", std::move(ssl));
        std::vector<char> chunk(1 << 16, 'v');
        size_t sent = 0;
        int error = 0;
        while (sent < bytes) {
            // For the 64 MiB payload this makes 1024 full 64 KiB sends. min only shortens a final
            // partial chunk.
            const int n = socket.Send(chunk.data(), std::min(chunk.size(), bytes - sent), error);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
    }
    return receiver.get() == bytes;
}

void Throughput_ours(benchmark::State& state) {
    if (!Env().ok) {
        state.SkipWithError("no node identities (docs/dev-ca)");
        return;
    }
    for (auto _ : state)
        if (!OursOnce(kBytes))
            state.SkipWithError("transfer failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
    state.SetLabel(Env().cipher);
}

void Throughput_reference(benchmark::State& state) {
    Setup& env = Env();
    if (!env.ok || env.cipher.empty()) {
        state.SkipWithError("run after the ours case");
        return;
    }
    const std::string d = env.dir;
    for (auto _ : state) {
        const uint16_t port = FreePort();
        // -naccept 2 counts the probe connection from WaitListening plus s_client's connection, so
        // s_server exits after the transfer and the Reap below returns. -Verify 1 requires a
        // client certificate, and -tls1_2 with the recorded cipher matches our connection.
        const pid_t server = Spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-quiet",
                                    "-naccept", "2", "-tls1_2", "-cipher", env.cipher, "-cert", d + "/server.pem",
                                    "-key", d + "/server.key", "-CAfile", d + "/ca.pem", "-Verify", "1"});
        if (!WaitListening(port)) {
            kill(server, SIGKILL);
            Reap(server);
            state.SkipWithError("s_server did not start");
            return;
        }
        // The payload file is standard input; -no_ign_eof makes s_client quit at end of input, so
        // it sends the data and closes.
        const pid_t client = Spawn({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-quiet",
                                    "-no_ign_eof", "-tls1_2", "-cipher", env.cipher, "-cert", d + "/client.pem",
                                    "-key", d + "/client.key", "-CAfile", d + "/ca.pem"},
                                   d + "/data");
        // The iteration's real time covers both process start-ups, the handshake and the transfer.
        Reap(client);
        Reap(server);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
    state.SetLabel(env.cipher);
}

void Handshakes_ours(benchmark::State& state) {
    Setup& env = Env();
    if (!env.ok) {
        state.SkipWithError("no node identities (docs/dev-ca)");
        return;
    }
    uint16_t port = 0;
    // One listener serves every iteration.
    const int listener = Listen(port);
    for (auto _ : state) {
        const auto start = Clock::now();
        // The server thread accepts exactly kHandshakes connections, mirroring the client loop
        // below, so the get() after it returns once both sides are done.
        auto server = std::async(std::launch::async, [&] {
            for (int i = 0; i < kHandshakes; ++i) {
                const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                Net::SSLPtr ssl = Net::CreateSSL(fd, env.server, true);
                if (ssl)
                    SSL_shutdown(ssl.get());
                ssl.reset();
                close(fd);
            }
        });
        for (int i = 0; i < kHandshakes; ++i) {
            const int fd = Connect(port);
            Net::SSLPtr ssl = Net::CreateSSL(fd, env.client, false);
            if (ssl)
                SSL_shutdown(ssl.get());
            ssl.reset();
            close(fd);
        }
        server.get();
        // Manual time in seconds per handshake. For example, 50 handshakes taking 0.1 s give 2 ms.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / kHandshakes);
    }
    close(listener);
}

void Handshakes_reference(benchmark::State& state) {
    Setup& env = Env();
    if (!env.ok || env.cipher.empty()) {
        state.SkipWithError("run after the throughput case");
        return;
    }
    const std::string d = env.dir;
    // This server starts once and has no -naccept, so it serves every s_time connection until the
    // SIGTERM at the end.
    const uint16_t port = FreePort();
    const pid_t server = Spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-quiet",
                                "-tls1_2", "-cipher", env.cipher, "-cert", d + "/server.pem", "-key",
                                d + "/server.key", "-CAfile", d + "/ca.pem", "-Verify", "1"});
    if (!WaitListening(port)) {
        kill(server, SIGKILL);
        Reap(server);
        state.SkipWithError("s_server did not start");
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        // s_time opens a new connection for each handshake (-new) for about two seconds, and
        // writes its report to s_time.out.
        const pid_t timer = Spawn({"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(port), "-new",
                                   "-time", "2", "-tls1_2", "-cipher", env.cipher, "-cert", d + "/client.pem", "-key",
                                   d + "/client.key", "-CAfile", d + "/ca.pem"},
                                  "", d + "/s_time.out");
        Reap(timer);
        // The wall time includes s_time's own start-up, and it is divided by the connection count
        // that s_time reports.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const std::string out = ReadFile(d + "/s_time.out");
        long count = 0;
        // "<n> connections in <t>s; ..." : the number before the first match.
        const size_t at = out.find(" connections in ");
        if (at != std::string::npos) {
            size_t begin = at;
            // Walks back over the digits before the match. For example, in "412 connections in
            // 2.00s" the match is at index 3 and begin stops at 0, giving 412.
            while (begin > 0 && std::isdigit(static_cast<unsigned char>(out[begin - 1])))
                --begin;
            if (begin < at)
                count = std::stol(out.substr(begin, at - begin));
        }
        // No parsable count marks the run as failed and ends the loop.
        if (count <= 0) {
            state.SkipWithError("s_time made no connection");
            break;
        }
        // For example, 2.05 s and 410 connections give 5 ms per handshake.
        state.SetIterationTime(seconds / static_cast<double>(count));
    }
    kill(server, SIGTERM);
    Reap(server);
}

} // namespace

// Five fixed iterations, each moving 64 MiB over a fresh connection; the bytes processed give a
// throughput rate.
BENCHMARK(Throughput_ours)->Name("tls_throughput/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(Throughput_reference)
    ->Name("tls_throughput/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
// Manual time makes the reported figure the per-handshake time set inside the loop, rather than
// the iteration's measured time.
BENCHMARK(Handshakes_ours)->Name("tls_handshake/ours")->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(3);
BENCHMARK(Handshakes_reference)
    ->Name("tls_handshake/reference")
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(3);

int main(int argc, char** argv) { return velmora_bench::RunWithRatios(argc, argv); }
