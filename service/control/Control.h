/*
 * Declares a session's control endpoint and the Delegate interface it binds on Launch, which is
 * also a Session::Info. Terminate unbinds the delegate, Add takes a JSON connection for a GUI
 * link, and the Notify methods carry session events outward. Every member is virtual, and the
 * lock, delegate and launched fields are protected, so a subclass can replace any part of the
 * behaviour while keeping the same state.
 */
#pragma once
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "service/session/Session.h"

namespace tarnwick {

// A session's GUI control endpoint. For now it attaches no GUI links (Add
// refuses them), so every notification reaches nobody; the GUI command table
// and the pushes to attached GUIs come with the control endpoint itself.
class Session::Control {
public:
    // Supplied by the session's owner to Launch; every method is pure virtual. Most Wants methods
    // fill the given Json::Value or string out-parameters and report success as a bool.
    class Delegate : public Session::Info {
    public:
        // Takes a GUI packet together with separate handlers for its acknowledgement, its answer
        // and an error.
        virtual bool ControlRequestsMaster(const Json::Value& packet, AckHandler ack, ResponseHandler answer,
                                           ErrorHandler error) = 0;
        virtual bool ControlUpdatesDeviceDescription(const std::string& deviceId, const std::string& description) = 0;
        virtual bool ControlUpdatesDeviceStatus(const std::string& deviceId, bool locked) = 0;
        // The one delegate method returning an int rather than a bool.
        virtual int ControlUpdatesComportVirtualName(const std::string& deviceId, const std::string& nodeId,
                                                     const std::string& name) = 0;
        virtual bool ControlUpdatesConnectionParameters(const std::string& connectionId,
                                                        const std::string& compression) = 0;
        virtual bool ControlEnablesDeviceReconnect(const std::string& deviceId, const std::string& serverNodeId,
                                                   const std::string& compression) = 0;
        virtual bool ControlDisablesDeviceReconnect(const std::string& deviceId, const std::string& serverNodeId) = 0;
        virtual bool ControlClosesLocalDeviceConnection(const std::string& deviceId) = 0;
        virtual bool ControlWantsServerLoginStatus() = 0;
        virtual bool ControlWantsServiceStatus(Json::Value& status) = 0;
        virtual bool ControlWantsLocalDevices(std::string& nodeId, std::string& nodeName, Json::Value& devices) = 0;
        virtual bool ControlWantsNodeInfo(const std::string& nodeId, Json::Value& node) = 0;
        virtual bool ControlWantsConnections(Json::Value& connections) = 0;
        virtual bool ControlWantsConnectionStats(const std::string& connectionId, Json::Value& stats) = 0;
        virtual bool ControlWantsBanners(Json::Value& banners) = 0;
        virtual bool ControlWantsToChat(const Json::Value& packet) = 0;
        virtual bool ControlSendsChatMessage(const Json::Value& packet) = 0;
        virtual bool ControlAcksChatMessage(const Json::Value& packet) = 0;
        virtual bool ControlWantsChatHistory(const std::string& nodeId, std::string& status,
                                             Json::Value& messages) = 0;
    };

    Control() = default;
    virtual ~Control() = default;
    // Copying is deleted: the mutex and the bound delegate belong to a single endpoint.
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    virtual bool Launch(Delegate* delegate);
    virtual void Terminate();
    virtual bool Add(std::shared_ptr<JSON::Connection> connection);
    virtual bool HasClients();
    virtual void NotifyServiceStatus();
    virtual void NotifyNodeInfo();
    virtual void NotifyListDevs(const std::string& nodeId);
    virtual void NotifyBanners(const Json::Value& banners);
    virtual void NotifySoftwareUpgrade();
    virtual void NotifyConnectionStatus(const std::string& connectionId, const std::string& serverNodeId,
                                        const std::string& deviceId, const std::string& status, bool restore);
    virtual void NotifyChatStatus(const std::string& nodeId, const std::string& status);
    virtual void NotifyChatMessage(const std::string& nodeId, const Json::Value& message);
    virtual void NotifyChatHistory(const std::string& nodeId, const std::string& status, const Json::Value& messages);

protected:
    // Guards launched and delegate in Launch, Terminate and HasClients.
    std::mutex lock;
    // Not owned; set by Launch and cleared by Terminate.
    Delegate* delegate = nullptr;
    // True from a successful Launch until the next Terminate, and makes a second Launch fail.
    bool launched = false;
};

} // namespace tarnwick
