/*
 * Implements the lifecycle and queries of a session's device-connection registry. Launch binds a
 * delegate once per launch and Terminate unbinds it. Add closes the given transport and reports
 * failure, the lookups and setters return false or an empty set, and both start calls log and
 * return kNoDeviceId.
 */
#include "service/devices/DeviceConnections.h"

#include "common/Core/Logging.h"

namespace tarnwick {

// Unlike Control::Launch, a null delegate is accepted here; only a repeated launch is refused.
bool Session::DeviceConnections::Launch(Delegate* d)
{
    std::lock_guard<std::mutex> guard(lock);
    if (launched) {
        LOG_ERROR("Already launched");
        return false;
    }
    delegate = d;
    launched = true;
    return true;
}

// Makes the registry launchable again; it does not check launched and touches no connection.
void Session::DeviceConnections::Terminate()
{
    std::lock_guard<std::mutex> guard(lock);
    launched = false;
    delegate = nullptr;
}

bool Session::DeviceConnections::Add(const std::string& connectionId, const Json::Value&,
                                     IO::Transport::Ptr transport)
{
    // Nothing can carry device traffic yet: close the link rather than leak it.
    LOG_ERROR("Device connection #%s cannot be served: device sharing is not available", connectionId.c_str());
    // A null transport is tolerated; only a present one is terminated.
    if (transport) {
        transport->Terminate();
    }
    return false;
}

bool Session::DeviceConnections::Close(const std::string& connectionId)
{
    LOG_ERROR("Peer connection #%s was not registered", connectionId.c_str());
    return false;
}

std::set<std::string> Session::DeviceConnections::GetConnectionIds()
{
    return {};
}

bool Session::DeviceConnections::GetConnectionInfo(const std::string& connectionId, Json::Value& info)
{
    // Only an object or a null value is accepted as info; any other type is reported as a bad
    // argument before the id is considered. Valid input still ends in false, as no id is ever
    // registered.
    if (!info.isObject() && !info.isNull()) {
        LOG_ERROR("Bad argument: info");
        return false;
    }
    LOG_ERROR("Peer connection #%s is not registered", connectionId.c_str());
    return false;
}

bool Session::DeviceConnections::GetConnectionStats(const std::string&, Json::Value&)
{
    return false;
}

bool Session::DeviceConnections::FindByDevice(const std::string&, const std::string&, std::string&)
{
    return false;
}

bool Session::DeviceConnections::FindClientConnection(const std::string&, const std::string&, std::string&)
{
    return false;
}

bool Session::DeviceConnections::IsOpen(const std::string&)
{
    return false;
}

bool Session::DeviceConnections::SetCompression(const std::string&, const std::string&)
{
    return false;
}

bool Session::DeviceConnections::SetComportName(const std::string&, const std::string&, const std::string&)
{
    return false;
}

// Returns kNoDeviceId (19) for any connection id; the device argument is not used.
int Session::DeviceConnections::StartDeviceServer(const std::string& connectionId, std::shared_ptr<BaseDevice>)
{
    LOG_ERROR("Peer connection #%s is not registered", connectionId.c_str());
    return kNoDeviceId;
}

int Session::DeviceConnections::StartDeviceClient(const std::string& connectionId)
{
    LOG_ERROR("Peer connection #%s is not registered", connectionId.c_str());
    return kNoDeviceId;
}

} // namespace tarnwick
