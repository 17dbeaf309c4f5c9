#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarnwick::Platform {

// Error values of the service manager layer, kept as the system's own numbers.
enum ServiceError : unsigned {
    kServiceOk = 0,
    kErrorAccessDenied = 5,
    kErrorInvalidFunction = 1,
    kErrorInvalidParameter = 87,
    kErrorServiceAlreadyRunning = 1056,
    kErrorServiceDoesNotExist = 1060,
    kErrorServiceNotActive = 1062,
    kErrorServiceExists = 1073,
    kErrorShutdownInProgress = 1115,
    kErrorServiceStartFailed = 1053,
    kErrorTimeout = 1460,
};

// Message text of an error value ("" when unknown).
std::string ServiceErrorMessage(unsigned code);

enum class StartType { Automatic = 2, Demand = 3, Disabled = 4 };

struct ServiceConfig {
    std::string name;        // "velmora"
    std::string displayName; // "Velmora Service"
    std::string executable;  // full path of the program
    std::vector<std::string> environment; // KEY=value lines for the unit (the node root)
    unsigned restartDelayMs = 5000;
    unsigned restartBurst = 2;        // two restarts, then none
    unsigned resetPeriodSeconds = 3600;
};

// What the service switches need of the service manager.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    virtual unsigned Create(const ServiceConfig& config) = 0;
    virtual unsigned Delete(const std::string& name) = 0;
    virtual unsigned Start(const std::string& name) = 0;
    virtual unsigned Stop(const std::string& name) = 0;
    virtual unsigned SetStartType(const std::string& name, StartType type) = 0;
    // True when the unit exists.
    virtual bool Exists(const std::string& name) = 0;
};

// systemd: a unit file in the unit folder, driven through systemctl.
class SystemdServiceManager : public ServiceManager {
public:
    // unitDir: where the unit goes ($VELMORA_SYSTEMD_UNIT_DIR, else /etc/systemd/system).
    explicit SystemdServiceManager(std::string unitDir = std::string());
    unsigned Create(const ServiceConfig& config) override;
    unsigned Delete(const std::string& name) override;
    unsigned Start(const std::string& name) override;
    unsigned Stop(const std::string& name) override;
    unsigned SetStartType(const std::string& name, StartType type) override;
    bool Exists(const std::string& name) override;

    std::string UnitPath(const std::string& name) const;
    static std::string UnitText(const ServiceConfig& config);

private:
    int Systemctl(const std::vector<std::string>& args, std::string* output = nullptr);
    std::string unitDir;
};

// Records the calls and keeps a model of one service's state, for tests.
class RecordingServiceManager : public ServiceManager {
public:
    struct State {
        bool exists = false;
        bool running = false;
        StartType startType = StartType::Demand;
        ServiceConfig config;
    };
    unsigned Create(const ServiceConfig& config) override;
    unsigned Delete(const std::string& name) override;
    unsigned Start(const std::string& name) override;
    unsigned Stop(const std::string& name) override;
    unsigned SetStartType(const std::string& name, StartType type) override;
    bool Exists(const std::string& name) override;

    std::vector<std::string> Calls();
    State Get();
    void Set(const State& s);

private:
    std::mutex m;
    State state;
    std::vector<std::string> calls;
};

// The process-wide manager the switches use: the systemd one unless a test
// installed another.
ServiceManager& GetServiceManager();
void SetServiceManager(std::shared_ptr<ServiceManager> manager);

// Service-mode reports to systemd through NOTIFY_SOCKET ("READY=1", "STOPPING=1",
// "STATUS=..."). False when there is no socket (not started by systemd).
bool NotifyServiceManager(const std::string& state);

// Name of the user the process runs as ("root" when it cannot be told).
std::string CurrentUserName();

} // namespace tarnwick::Platform
