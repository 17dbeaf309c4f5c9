#pragma once
#include <memory>
#include <string>
#include <vector>

#include "central/AdminSocket.h"
#include "central/Authority.h"
#include "central/HttpServer.h"
#include "central/Master.h"
#include "central/MasterListener.h"
#include "central/Store.h"
#include "central/WebApi.h"

namespace tarnwick::Central {

struct ServerOptions {
    std::string root;                 // state, logs, host identity, admin socket
    std::string caDir;                // ca.pem and ca.key
    std::string masterHost = "127.0.0.1";
    std::vector<std::string> masterPorts = {"12063", "12064"};
    std::string webHost = "127.0.0.1";
    std::string webPort = "8063";
    std::vector<std::string> hostNames; // names in the host certificate (besides loopback)
    int pingSeconds = 20;
    int certificateDays = 365;
    std::string serverName = "velmora-central";
};

// Paths below a server root.
std::string DatabasePath(const std::string& root);
std::string AdminSocketPath(const std::string& root);

// The whole server: state, authority, master links, web interface, admin door.
class CentralServer {
public:
    explicit CentralServer(ServerOptions options);
    ~CentralServer();

    bool Start(std::string& error);
    void Stop();

    Store& GetStore() { return store; }
    Master& GetMaster() { return *master; }
    uint16_t WebPort() const { return web ? web->Port() : 0; }
    const std::string& HostIdentity() const { return identity; }

private:
    Json::Value OnAdmin(const Json::Value& request);

    ServerOptions options;
    Store store;
    Authority authority;
    std::string identity;
    std::unique_ptr<Master> master;
    std::unique_ptr<MasterListener> listener;
    std::unique_ptr<WebApi> api;
    std::unique_ptr<HttpServer> web;
    AdminSocket admin;
    bool started = false;
};

} // namespace tarnwick::Central
