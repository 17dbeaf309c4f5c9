#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "central/Listener.h"
#include "common/SSL/SSL.h"

namespace tarnwick::Central {

struct HttpResponse {
    int status = 200;
    std::string body; // JSON text
};

// A small HTTPS server: one request per connection, bounded header and body,
// a time-out on every read and write, a fixed set of worker threads.
class HttpServer {
public:
    static constexpr size_t kMaxHeader = 8192;
    static constexpr size_t kMaxBody = 65536;
    static constexpr int kIoTimeoutMs = 10000;
    static constexpr size_t kMaxQueued = 64;

    using Handler = std::function<HttpResponse(const std::string& method, const std::string& path,
                                               const std::string& body)>;

    HttpServer(SSL::Context context, Handler handler);
    ~HttpServer();

    bool Start(const std::string& host, const std::string& port, unsigned workers, std::string& error);
    void Stop();
    uint16_t Port() const { return listener.Port(); }

    // Parses a request head; exposed for tests. False with an HTTP status in `status`.
    static bool ParseHead(const std::string& head, std::string& method, std::string& path, size_t& contentLength,
                          int& status);
    static std::string FormatResponse(const HttpResponse& r);

private:
    void AcceptLoop();
    void WorkerLoop();
    void Serve(int fd, const std::string& peer);

    SSL::Context context;
    Handler handler;
    Listener listener;
    std::thread acceptor;
    std::vector<std::thread> workers;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::pair<int, std::string>> queue;
    std::vector<int> busy; // descriptors being served, shut down on Stop
    bool stopping = false;
};

} // namespace tarnwick::Central
