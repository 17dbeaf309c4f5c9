#pragma once
#include <functional>
#include <memory>
#include <string>

namespace tarnwick {
namespace JSON { class Connection; }
namespace Settings { class User; }
}

namespace tarnwick::Control {

// The service's listener for GUI control links. For now it opens the port and
// closes every link it accepts: identifying the GUI, the anonymous TLS link
// and handing links to sessions come with the control endpoint itself.
class Host {
public:
    using Callback =
        std::function<void(std::shared_ptr<Settings::User> user, std::shared_ptr<JSON::Connection> connection)>;

    // False, after "Failed to open port %s for control connection", when the port cannot be opened.
    static bool Setup(const std::string& host, const std::string& port, Callback callback);
    // Stops accepting and releases the listener; links already handed over stay.
    static void Terminate();
};

} // namespace tarnwick::Control
