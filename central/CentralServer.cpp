#include "central/CentralServer.h"
#include "central/JsonText.h"

#include <openssl/ssl.h>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>


#include "common/Core/Logging.h"
#include "common/SSL/Context.h"
#include "common/SSL/Identity.h"
#include "common/SSL/SSL.h"

namespace tarnwick::Central {

namespace {

int64_t IdOf(const Json::Value& v) {
    if (v.isIntegral())
        return v.asLargestInt();
    if (v.isString()) {
        const std::string s = v.asString();
        if (!s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos)
            return std::stoll(s);
    }
    return 0;
}

// "certificate chain + key" text split into an identity.
SSL::Identity SplitIdentity(const std::string& text) {
    SSL::Identity id;
    size_t key = text.find("-----BEGIN PRIVATE KEY-----");
    if (key == std::string::npos)
        key = text.find("-----BEGIN RSA PRIVATE KEY-----");
    if (key == std::string::npos)
        return id;
    id.certificate = text.substr(0, key);
    id.key = text.substr(key);
    return id;
}

} // namespace

std::string DatabasePath(const std::string& root) { return root + "/central.db"; }
std::string AdminSocketPath(const std::string& root) { return root + "/admin.sock"; }

CentralServer::CentralServer(ServerOptions o) : options(std::move(o)) {}

CentralServer::~CentralServer() { Stop(); }

bool CentralServer::Start(std::string& error) {
    ::mkdir(options.root.c_str(), 0700);
    if (::access(options.root.c_str(), W_OK) != 0) {
        error = "cannot write to the server root " + options.root;
        return false;
    }
    {
        // Before any port is taken: is this root served already?
        Json::Value ping(Json::objectValue), answer;
        ping["cmd"] = "ping";
        std::string ignored;
        if (AdminSocket::Call(AdminSocketPath(options.root), ping, answer, ignored)) {
            error = "another server is running with the root " + options.root;
            return false;
        }
    }
    if (!store.Open(DatabasePath(options.root), error)) {
        error = "cannot open " + DatabasePath(options.root) + ": " + error;
        return false;
    }
    // No link survived the last run.
    store.SetAllNodesOff();
    if (!authority.Load(options.caDir, error))
        return false;
    std::vector<std::string> names = options.hostNames;
    for (const char* n : {"localhost", "127.0.0.1", "::1"})
        if (std::find(names.begin(), names.end(), n) == names.end())
            names.emplace_back(n);
    identity = authority.HostIdentity(options.root + "/host.pem", names, error);
    if (identity.empty())
        return false;
    SSL::Identity id = SplitIdentity(identity);
    // The node context: nodes must show a certificate under the system's root.
    SSL::Context nodeContext = SSL::CreateContext(id, "");
    SSL::Context webContext = SSL::CreateContext(id, "");
    if (!nodeContext || !webContext) {
        error = "cannot make a TLS context from the host identity";
        return false;
    }
    // Web clients are browsers and the GUI: no client certificate.
    SSL_CTX_set_verify(webContext.get(), SSL_VERIFY_NONE, nullptr);

    Master::Options mo;
    mo.pingSeconds = options.pingSeconds;
    mo.certificateDays = options.certificateDays;
    mo.serverName = options.serverName;
    master = std::make_unique<Master>(store, &authority, mo);
    master->Launch();
    listener = std::make_unique<MasterListener>(*master, nodeContext);
    if (!listener->Start(options.masterHost, options.masterPorts, error)) {
        Stop();
        return false;
    }
    Master* m = master.get();
    api = std::make_unique<WebApi>(store, authority, options.certificateDays,
                                   [m](int64_t nid, const std::string& reason) { return m->RemoveNode(nid, reason); });
    WebApi* a = api.get();
    web = std::make_unique<HttpServer>(webContext, [a](const std::string&, const std::string& path,
                                                       const std::string& body) {
        WebAnswer answer = a->Handle(path, body);
        return HttpResponse{answer.status, CompactText(answer.body)};
    });
    if (!web->Start(options.webHost, options.webPort, 4, error)) {
        Stop();
        return false;
    }
    if (!admin.Start(AdminSocketPath(options.root), [this](const Json::Value& r) { return OnAdmin(r); }, error)) {
        Stop();
        return false;
    }
    started = true;
    LOG_INFO("velmora-central started (root %s)", options.root.c_str());
    return true;
}

void CentralServer::Stop() {
    admin.Stop();
    if (web)
        web->Stop();
    if (listener)
        listener->Stop();
    if (master)
        master->Terminate();
    web.reset();
    api.reset();
    listener.reset();
    master.reset();
    if (started)
        LOG_INFO("velmora-central stopped");
    started = false;
    store.Close();
}

Json::Value CentralServer::OnAdmin(const Json::Value& request) {
    Json::Value answer(Json::objectValue);
    const std::string cmd = request["cmd"].isString() ? request["cmd"].asString() : std::string();
    answer["error"] = "OK";
    if (cmd == "status") {
        answer["links"] = master->Status();
    } else if (cmd == "kick") {
        const std::string reason = request["reason"].isString() ? request["reason"].asString() : "kicked";
        if (!master->Kick(IdOf(request["nid"]), reason.empty() ? "kicked" : reason))
            answer["error"] = "node is not connected";
    } else if (cmd == "banners") {
        master->PushBanners();
    } else if (cmd == "remove_node") {
        if (!master->RemoveNode(IdOf(request["nid"]), "node_deleted"))
            answer["error"] = "no such node";
    } else {
        answer["error"] = "unknown command";
    }
    return answer;
}

} // namespace tarnwick::Central
