/*
 * Tracks whether a session's control endpoint is launched and which delegate it holds, guarded by
 * one mutex. Launch binds the delegate, Terminate unbinds it, and the link and notification
 * members answer without using the delegate.
 */
#include "service/control/Control.h"

#include "common/Core/Logging.h"

namespace tarnwick {

// Succeeds once per launch: a second call before Terminate, or a null delegate, logs and returns
// false with no state change. The delegate pointer is stored, not owned.
bool Session::Control::Launch(Delegate* d)
{
    std::lock_guard<std::mutex> guard(lock);
    if (launched) {
        LOG_ERROR("Allready launched");
        return false;
    }
    if (!d) {
        LOG_ERROR("Bad arguments");
        return false;
    }
    delegate = d;
    launched = true;
    return true;
}

// Returns the endpoint to the unlaunched state so Launch can succeed again; it runs the same
// whether or not Launch ever did.
void Session::Control::Terminate()
{
    std::lock_guard<std::mutex> guard(lock);
    LOG_DEBUG("No control connections.");
    launched = false;
    delegate = nullptr;
    LOG_DEBUG("Terminated.");
}

bool Session::Control::Add(std::shared_ptr<JSON::Connection>)
{
    LOG_WARNING("GUI control links are not served by this session yet");
    return false;
}

// Always false, as Add refuses every link; the lock keeps it consistent with Launch and Terminate.
bool Session::Control::HasClients()
{
    std::lock_guard<std::mutex> guard(lock);
    return false;
}

// With no GUI attached, every notification goes to nobody.
void Session::Control::NotifyServiceStatus() {}
void Session::Control::NotifyNodeInfo() {}
void Session::Control::NotifyListDevs(const std::string&) {}
void Session::Control::NotifyBanners(const Json::Value&) {}
void Session::Control::NotifySoftwareUpgrade() {}
void Session::Control::NotifyConnectionStatus(const std::string&, const std::string&, const std::string&,
                                              const std::string&, bool)
{
}
void Session::Control::NotifyChatStatus(const std::string&, const std::string&) {}
void Session::Control::NotifyChatMessage(const std::string&, const Json::Value&) {}
void Session::Control::NotifyChatHistory(const std::string&, const std::string&, const Json::Value&) {}

} // namespace tarnwick
