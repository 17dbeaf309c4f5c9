/*
 * Declares the device-connection registry a session uses and the Delegate it reports to. Through
 * it a session adds device connections, queries their ids, info and stats, changes compression or
 * virtual port names, and starts the server or client side of a sharing link, with start results
 * expressed as LaunchResult codes. The Delegate, also a Session::Info, receives status, parameter,
 * launch and termination events and supplies virtual serial port names. Every member is virtual,
 * and the lock, delegate and launched fields are protected.
 */
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <json/value.h>

#include "common/IO/Transport.h"
#include "service/devices/BaseDevice.h"
#include "service/session/Session.h"

namespace tarnwick {

// Registry of a session's device connections. For now it starts none: a
// connection handed over is refused and its transport closed, and both device
// sides report a failed start. The device transports, translators and codecs
// come with device sharing itself.
class Session::DeviceConnections {
public:
    // Launch results reported through DeviceConnectionWasLaunched.
    enum LaunchResult {
        kStarted = 0,
        kNoDriver = 2,
        kBusy = 16,
        kNoDeviceId = 19,
        kFailed = 22,
        kCanceled = 105,
        // The single negative code, equal to -kBusy, so the sign tells the two apart.
        kRemoteBusy = -16,
    };

    class Delegate : public Session::Info {
    public:
        virtual void DeviceConnectionStatusUpdated(const std::string& connectionId, const std::string& serverNodeId,
                                                   const std::string& deviceId, const std::string& status) = 0;
        virtual void DeviceConnectionParametersUpdated(const std::string& connectionId,
                                                       const std::string& serverNodeId, const std::string& deviceId,
                                                       const Json::Value& parameters) = 0;
        virtual void DeviceConnectionWasLaunched(const std::string& connectionId, const Json::Value& request,
                                                 int result) = 0;
        // Reports the end of a connection with the phase it reached, an error code and its
        // duration in whole seconds.
        virtual void DeviceConnectionWasTerminated(const std::string& connectionId, const std::string& deviceId,
                                                   const std::string& phase, int error, int64_t durationSeconds) = 0;
        // Fills name for that device on that server node and returns whether one was found.
        virtual bool DeviceConnectionWantsComportName(const std::string& deviceId, const std::string& serverNodeId,
                                                      std::string& name) = 0;
    };

    DeviceConnections() = default;
    virtual ~DeviceConnections() = default;
    DeviceConnections(const DeviceConnections&) = delete;
    DeviceConnections& operator=(const DeviceConnections&) = delete;

    virtual bool Launch(Delegate* delegate);
    virtual void Terminate();
    virtual bool Add(const std::string& connectionId, const Json::Value& packet, IO::Transport::Ptr transport);
    virtual bool Close(const std::string& connectionId);
    virtual std::set<std::string> GetConnectionIds();
    virtual bool GetConnectionInfo(const std::string& connectionId, Json::Value& info);
    virtual bool GetConnectionStats(const std::string& connectionId, Json::Value& stats);
    // The argument orders differ: FindByDevice takes the server node and then the device, while
    // FindClientConnection and SetComportName take the device and then the server node.
    virtual bool FindByDevice(const std::string& serverNodeId, const std::string& deviceId, std::string& connectionId);
    virtual bool FindClientConnection(const std::string& deviceId, const std::string& serverNodeId,
                                      std::string& connectionId);
    virtual bool IsOpen(const std::string& connectionId);
    virtual bool SetCompression(const std::string& connectionId, const std::string& compression);
    virtual bool SetComportName(const std::string& deviceId, const std::string& serverNodeId,
                                const std::string& name);
    // Both start calls return a LaunchResult code as an int rather than a bool.
    virtual int StartDeviceServer(const std::string& connectionId, std::shared_ptr<BaseDevice> device);
    virtual int StartDeviceClient(const std::string& connectionId);

protected:
    // Guards launched and delegate; delegate is not owned.
    std::mutex lock;
    Delegate* delegate = nullptr;
    bool launched = false;
};

} // namespace tarnwick
