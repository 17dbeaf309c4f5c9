/*
 * Declares the concrete connector behind CreateTCPConnector; it derives from
 * enable_shared_from_this because each worker thread holds the connector until its callback
 * returns.
 */
#pragma once
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <json/json.h>

#include "common/Net/TCPConnector.h"

namespace tarnwick::Net {

class TCPConnectorImpl : public TCPConnector, public std::enable_shared_from_this<TCPConnectorImpl> {
public:
    TCPConnectorImpl(int proxyMode, const TCPConnectorOptions& options);
    ~TCPConnectorImpl() override;

    bool Connect(Endpoints endpoints, ConnectCallback callback) override;
    bool ConnectTo(const std::string& host, const std::string& port, ConnectCallback callback) override;
    void Terminate() override;

    bool ProxyEnabled() const { return m_proxy_enabled; }
    bool AuthEnabled() const { return authEnabled; }

    // One Connect's wake-up: an eventfd that Terminate makes readable.
    struct Attempt {
        Attempt();
        ~Attempt();
        void Abort();
        bool Aborted() const { return aborted.load(std::memory_order_acquire); }
        // Negative when eventfd failed; the destructor closes it otherwise.
        int fd = -1;
        std::atomic<bool> aborted{false};
    };

private:
    void Worker(Endpoints endpoints, ConnectCallback callback, std::shared_ptr<Attempt> attempt);
    SocketHandle DoConnect(const std::string& host, const std::string& port, std::string& localPort, int& error,
                           Attempt& attempt);
    bool ConnectViaProxy(const Endpoint& target, SocketHandle s, Attempt& attempt);

    // Holds 0, 1 or 2 as described at CreateTCPConnector, and is fixed for the object's life.
    const int proxyMode;
    const TCPConnectorOptions options;
    // Null when the JSON text was absent or invalid. Workers read these without the lock, and they
    // are written only in the constructor.
    Json::Value proxySettings;
    Json::Value proxyAuth;
    bool m_proxy_enabled = false;
    bool authEnabled = false;

    std::mutex lock; // worker handle and attempts
    std::thread worker;
    // Weak pointers, so an attempt lives only as long as its worker holds it; Connect prunes the
    // expired ones.
    std::vector<std::weak_ptr<Attempt>> attempts;
};

} // namespace tarnwick::Net
