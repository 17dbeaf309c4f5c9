// Bytes per second through IO::Transport over loopback TCP, beside a plain
// blocking socket loop and (when installed) socat moving the same bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "common/IO/Transport.h"
#include "common/Net/TCPSocket.h"

using namespace tarnwick;

namespace {

constexpr size_t kBytesPerIteration = 64u << 20;

int Listener(int& port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    listen(fd, 4);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int Connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connected loopback pair (a sends, b receives).
struct Pair {
    Pair()
    {
        int port = 0;
        int l = Listener(port);
        a = Connect(port);
        b = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        close(l);
    }
    int a = -1, b = -1;
};

void DrainPlain(int fd, size_t total, std::vector<char>& buf)
{
    size_t got = 0;
    while (got < total) {
        ssize_t n = recv(fd, buf.data(), std::min(buf.size(), total - got), 0);
        if (n <= 0)
            return;
        got += static_cast<size_t>(n);
    }
}

void BM_Transport(benchmark::State& state)
{
    const size_t chunk = static_cast<size_t>(state.range(0));
    Pair p;
    auto sender = IO::CreateTransport(Net::CreateTCPSocket("bench-a", p.a));
    auto receiver = IO::CreateTransport(Net::CreateTCPSocket("bench-b", p.b));
    std::vector<uint8_t> data(chunk, 0x5a);
    for (auto _ : state) {
        auto done = std::make_shared<std::promise<void>>();
        auto got = std::make_shared<size_t>(0);
        auto next = std::make_shared<IO::RecvCallback>();
        std::weak_ptr<IO::RecvCallback> weakNext = next;
        *next = [receiver, done, got, chunk, weakNext](const uint8_t*, size_t n, int error) {
            *got += n;
            if (error != 0 || *got >= kBytesPerIteration) {
                done->set_value();
                return;
            }
            if (auto again = weakNext.lock())
                receiver->Recv(chunk, *again);
        };
        receiver->Recv(chunk, *next);
        for (size_t sent = 0; sent < kBytesPerIteration; sent += chunk)
            sender->Send(data.data(), chunk, [](size_t, int) {});
        done->get_future().wait();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
    sender->Terminate();
    receiver->Terminate();
}

void BM_PlainLoop(benchmark::State& state)
{
    const size_t chunk = static_cast<size_t>(state.range(0));
    Pair p;
    std::vector<char> data(chunk, 0x5a), buf(chunk);
    for (auto _ : state) {
        std::thread rx([&] { DrainPlain(p.b, kBytesPerIteration, buf); });
        for (size_t sent = 0; sent < kBytesPerIteration;) {
            ssize_t n = send(p.a, data.data(), chunk, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        rx.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
    close(p.a);
    close(p.b);
}

std::string g_socat;
std::string g_file;

void BM_Socat(benchmark::State& state)
{
    const size_t chunk = static_cast<size_t>(state.range(0));
    std::vector<char> buf(chunk);
    std::string block = "-b" + std::to_string(chunk);
    for (auto _ : state) {
        int port = 0;
        int l = Listener(port);
        std::string target = "TCP:127.0.0.1:" + std::to_string(port);
        std::string source = "OPEN:" + g_file + ",rdonly";
        pid_t pid = fork();
        if (pid == 0) {
            execl(g_socat.c_str(), "socat", "-u", block.c_str(), source.c_str(), target.c_str(), (char*)nullptr);
            _exit(127);
        }
        int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        close(l);
        DrainPlain(fd, kBytesPerIteration, buf);
        close(fd);
        waitpid(pid, nullptr, 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
}

} // namespace

BENCHMARK(BM_Transport)->Name("loopback_16KiB/ours")->Arg(16384)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PlainLoop)->Name("loopback_16KiB/reference")->Arg(16384)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Transport)->Name("loopback_64KiB/ours")->Arg(65536)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PlainLoop)->Name("loopback_64KiB/reference")->Arg(65536)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Transport)->Name("vs_socat_16KiB/ours")->Arg(16384)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Transport)->Name("vs_socat_64KiB/ours")->Arg(65536)->UseRealTime()->MinTime(1.0);

int main(int argc, char** argv)
{
    for (const char* dir : {"/usr/bin/socat", "/bin/socat"})
        if (access(dir, X_OK) == 0) {
            g_socat = dir;
            break;
        }
    char path[] = "/tmp/velmora-transport-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0 && !g_socat.empty()) {
        std::vector<char> block(1 << 20, 0x5a);
        for (size_t i = 0; i < kBytesPerIteration / block.size(); ++i)
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                break;
        g_file = path;
        benchmark::RegisterBenchmark("vs_socat_16KiB/reference", BM_Socat)->Arg(16384)->UseRealTime()->MinTime(1.0);
        benchmark::RegisterBenchmark("vs_socat_64KiB/reference", BM_Socat)->Arg(65536)->UseRealTime()->MinTime(1.0);
    } else {
        std::printf("socat not found: the socat comparison is left out\n");
    }
    if (fd >= 0)
        close(fd);
    int rc = velmora_bench::RunWithRatios(argc, argv);
    unlink(path);
    return rc;
}
