#pragma once
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "common/SSL/Authority.h"
#include "common/SSL/Certificate.h"
#include "common/SSL/Identity.h"
#include "service/session/JsonRead.h"
#include "service/session/SessionImpl.h"
#include "support/TempDir.h"

namespace session_test {

// Every test process gets a node root of its own.
class RootEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ::setenv("VELMORA_ROOT", dir.path().c_str(), 1); }
    const std::string& Root() const { return dir.path(); }

private:
    velmora_test::TempDir dir;
};

inline Json::Value Parse(const std::string& text)
{
    Json::Value v = tarnwick::JsonRead::Object(text);
    return v;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A node identity issued by the development authority for that node id and serial.
inline tarnwick::SSL::Identity MakeNodeIdentity(const std::string& nid, int64_t serial)
{
    const std::string caCert = ReadFile(velmora_test::SourceDir() + "/docs/dev-ca/ca.pem");
    const std::string caKey = ReadFile(velmora_test::SourceDir() + "/docs/dev-ca/ca.key");
    std::string request, key;
    tarnwick::SSL::GenerateCSR("node" + nid + "@example.org", "session test", request, key);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const std::string cert =
        tarnwick::SSL::SignCertificateRequest(request, caCert, caKey, nid, serial, now - 3600, now + 86400);
    EXPECT_FALSE(cert.empty()) << "is VELMORA_SOURCE_DIR set?";
    return {cert + caCert, key};
}

// Thread-safe list of what a fake was told.
class Calls {
public:
    void Add(std::string call)
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }

private:
    std::mutex lock;
    std::vector<std::string> calls;
};

class RecordingControl : public tarnwick::Session::Control {
public:
    explicit RecordingControl(Calls& c) : calls(c) {}
    void NotifyServiceStatus() override { calls.Add("gui service_status"); }
    void NotifyNodeInfo() override { calls.Add("gui node_info"); }
    void NotifyListDevs(const std::string& nid) override { calls.Add("gui notify_list_devs " + nid); }
    void NotifyBanners(const Json::Value& banners) override
    {
        calls.Add("gui banner " + tarnwick::JsonRead::Compact(banners));
    }

private:
    Calls& calls;
};

// A connector's owner that only names itself and ignores every report.
class QuietConnectorOwner : public tarnwick::Session::DeviceConnector::Delegate {
public:
    QuietConnectorOwner(std::string nodeId, std::string ident) : nodeId(std::move(nodeId)), ident(std::move(ident)) {}
    void GetSessionInfo(tarnwick::SessionInfoRecord&) override {}
    std::shared_ptr<tarnwick::Core::WorkLoop> GetWorkLoop() override { return nullptr; }
    tarnwick::SSL::Context GetSSLContext() override { return nullptr; }
    std::string GetNodeId() override { return nodeId; }
    std::string GetIdent() override { return ident; }
    void DeviceConnectorEstablishedChannel(const std::string&, const Json::Value&, tarnwick::IO::Transport::Ptr) override
    {
    }
    void DeviceConnectorEstablishedConnection(const std::string&, const Json::Value&,
                                              tarnwick::IO::Transport::Ptr) override
    {
    }
    void DeviceConnectorFailedToEstablishChannel(const std::string&, const std::string&, int) override {}
    void DeviceConnectorFailedToEstablishConnection(const std::string&, const std::string&, const std::string&,
                                                    int) override
    {
    }
    void DeviceConnectorBoundUDPEndpoint(const std::string&, uint32_t, uint16_t) override {}
    bool DeviceConnectorEstablishedChatChannel(const std::string&, tarnwick::IO::Transport::Ptr) override
    {
        return false;
    }

private:
    std::string nodeId, ident;
};

// Reports the port it was asked for, or a fixed one (0: not listening).
class RecordingConnector : public tarnwick::Session::DeviceConnector {
public:
    RecordingConnector(Calls& c, int fixedPort) : calls(c), fixedPort(fixedPort) {}
    bool Launch(Delegate*, uint16_t& port) override
    {
        calls.Add("connector launch " + std::to_string(port));
        if (fixedPort >= 0) port = static_cast<uint16_t>(fixedPort);
        return port != 0;
    }
    bool SetSSLContext(tarnwick::SSL::Context) override
    {
        calls.Add("connector context");
        return true;
    }
    void Terminate() override {}

private:
    Calls& calls;
    int fixedPort;
};

// A session with fake components whose own reactions to the nodes manager
// are recorded instead of acted on.
class TestSession : public tarnwick::SessionImpl {
public:
    TestSession(UserPtr user, Calls& c, int connectorPort = -1, bool usbOk = true, bool comOk = false)
        : SessionImpl(std::move(user), nullptr, Components(c, connectorPort, usbOk, comOk)), calls(c)
    {
    }

    void NodesManagerUpdatedNodeStatus(const std::string& nid, const std::string& status) override
    {
        calls.Add("status " + nid + " " + status);
    }
    void NodesManagerUpdatedDeviceVisibility(const std::string& nid, const std::string& devid, bool visible) override
    {
        calls.Add("device " + nid + " " + devid + (visible ? " visible" : " hidden"));
    }
    void NodesManagerUpdatedNodeVisibility(const std::string& nid, bool visible, bool report) override
    {
        calls.Add("node " + nid + (visible ? " visible" : " hidden") + (report ? " report" : ""));
    }
    void NodesManagerUpdatedConnectionStatus(const std::string& cid, const std::string& server,
                                             const std::string& devid, const std::string& status,
                                             bool restore) override
    {
        calls.Add("conn " + cid + " " + server + " " + devid + " " + status + (restore ? " restore" : ""));
    }
    void NodesManagerDisablesDeviceReconnect(const std::string& devid, const std::string& server) override
    {
        calls.Add("noreconnect " + devid + " " + server);
    }

    // What the login would set.
    void LogIn(const std::string& nid, const std::string& srv)
    {
        nodeId = nid;
        server = srv;
        activated = true;
        nodesManager.Launch(this);
    }
    void SetLocalDevices(const tarnwick::DeviceList& devices) { localDevices = devices; }
    void SetInterfaces(const std::vector<tarnwick::LocalAddress>& list) { localInterfaces = list; }
    void SetMappings(const std::set<tarnwick::MappedEndpoint>& set) { mappings = set; }
    void SetUdpKnown(bool known) { localUdpKnown = known; }
    tarnwick::Session::NodesManager& Nodes() { return nodesManager; }
    const auto& ServerInvites() const { return serverInvites; }
    const auto& OfflineDevices() const { return offlineDevices; }
    int Level() const { return level; }

private:
    static tarnwick::SessionComponents Components(Calls& c, int port, bool usbOk, bool comOk)
    {
        tarnwick::SessionComponents components;
        components.control = std::make_unique<RecordingControl>(c);
        components.connector = std::make_unique<RecordingConnector>(c, port);
        components.checkUsbDrivers = [usbOk] { return usbOk; };
        components.checkComDrivers = [comOk] { return comOk; };
        return components;
    }
    Calls& calls;
};

} // namespace session_test
