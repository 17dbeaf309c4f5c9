#pragma once
#include <atomic>
#include <cstdint>
#include <string>

namespace tarnwick::Central {

// A listening TCP socket whose accept can be woken for shut-down.
class Listener {
public:
    Listener() = default;
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // host: a numeric address or a name ("" for every IPv4 address); port "0" picks a free one.
    bool Open(const std::string& host, const std::string& port, std::string& error);
    // A connected descriptor, or -1 after Stop or a time-out of timeoutMs.
    int Accept(int timeoutMs, std::string* peer = nullptr);
    // Makes Accept return -1 from now on; safe from any thread.
    void Stop();
    uint16_t Port() const { return port; }
    const std::string& Address() const { return address; }

private:
    int fd = -1;
    int wake[2] = {-1, -1};
    std::atomic<bool> stopped{false};
    uint16_t port = 0;
    std::string address;
};

// "host:port" of a socket address, IPv6 in brackets.
std::string EndpointText(const void* sockaddr);

} // namespace tarnwick::Central
