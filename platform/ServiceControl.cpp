/*
 * Implements the service-manager layer in three parts: a systemd backend that writes a unit file
 * and drives it by running systemctl, a recording backend that models one service in memory for
 * tests, and a process-wide holder that picks one of them. Every operation returns a value of the
 * ServiceError enum, and ServiceErrorMessage turns that value into text. The systemd backend
 * checks names with SafeName before building paths, writes units through WriteFileAtomically, and
 * runs daemon-reload after a unit file appears or disappears. GetServiceManager creates the
 * backend lazily unless SetServiceManager installed one first. NotifyServiceManager and
 * CurrentUserName serve the running service itself.
 */
#include "platform/ServiceControl.h"

#include "platform/Files.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

extern char** environ;

namespace tarnwick::Platform {

// Codes outside the enum give an empty string, so callers can tell an unknown code from a known
// one.
std::string ServiceErrorMessage(unsigned code)
{
    switch (code) {
    case kServiceOk:
        return "The operation completed successfully.";
    case kErrorInvalidFunction:
        return "Incorrect function.";
    case kErrorAccessDenied:
        return "Access is denied.";
    case kErrorInvalidParameter:
        return "The parameter is incorrect.";
    case kErrorServiceStartFailed:
        return "The service did not respond to the start or control request in a timely fashion.";
    case kErrorServiceAlreadyRunning:
        return "An instance of the service is already running.";
    case kErrorServiceDoesNotExist:
        return "The specified service does not exist as an installed service.";
    case kErrorServiceNotActive:
        return "The service has not been started.";
    case kErrorServiceExists:
        return "The specified service already exists.";
    case kErrorShutdownInProgress:
        return "A system shutdown is in progress.";
    case kErrorTimeout:
        return "This operation returned because the timeout period expired.";
    default:
        return std::string();
    }
}

namespace {

// Unit names and paths come from our own constants; still, refuse anything
// that could leave the unit folder or break the unit's syntax.
bool SafeName(const std::string& name)
{
    // Allows letters, digits, '-' and '_', at most 64 characters. This excludes '/', '.', spaces
    // and newlines, so a name can neither leave unitDir nor add lines to a unit.
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
            return false;
    return true;
}

// Wraps a value in double quotes for a unit line. '"' and '\' get a backslash, and '%' is doubled
// so systemd does not expand it as a specifier; for example a%b"c becomes "a%%b\"c".
std::string QuoteExec(const std::string& path)
{
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '%')
            out += '%';
        out += c;
    }
    return out + "\"";
}

} // namespace

SystemdServiceManager::SystemdServiceManager(std::string dir) : unitDir(std::move(dir))
{
    if (unitDir.empty()) {
        const char* env = std::getenv("VELMORA_SYSTEMD_UNIT_DIR");
        // An unset or empty variable falls back to the system unit folder.
        unitDir = env && *env ? env : "/etc/systemd/system";
    }
}

std::string SystemdServiceManager::UnitPath(const std::string& name) const
{
    return unitDir + "/" + name + ".service";
}

std::string SystemdServiceManager::UnitText(const ServiceConfig& c)
{
    std::ostringstream u;
    // StartLimitBurst counts starts, not restarts. With restartBurst 2 it is 3, so the first start
    // plus two restarts fit within resetPeriodSeconds, and the next failure leaves the unit
    // failed. RestartSec is in seconds, so 5000 ms is written as 5. Type=notify makes a start wait
    // for READY=1 sent through NotifyServiceManager, and NotifyAccess=all accepts that message
    // from any process of the unit.
    u << "[Unit]\n"
      << "Description=" << c.displayName << "\n"
      << "After=network-online.target\n"
      << "Wants=network-online.target\n"
      // Two restarts within the reset period, then none.
      << "StartLimitIntervalSec=" << c.resetPeriodSeconds << "\n"
      << "StartLimitBurst=" << (c.restartBurst + 1) << "\n"
      << "\n[Service]\n"
      << "Type=notify\n"
      << "NotifyAccess=all\n"
      << "ExecStart=" << QuoteExec(c.executable) << "\n"
      << "Restart=on-failure\n"
      << "RestartSec=" << (c.restartDelayMs / 1000.0) << "\n"
      << "TimeoutStopSec=300\n"
      << "KillMode=process\n";
    // Each KEY=value line is quoted as a whole in one Environment assignment.
    for (const auto& e : c.environment)
        u << "Environment=" << QuoteExec(e) << "\n";
    u << "\n[Install]\n"
      << "WantedBy=multi-user.target\n";
    return u.str();
}

int SystemdServiceManager::Systemctl(const std::vector<std::string>& args, std::string* output)
{
    // Builds a null-terminated argv whose pointers borrow the buffers of the strings in all, so
    // all must outlive posix_spawnp.
    std::vector<std::string> all = {"systemctl"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipefd[2];
    // O_CLOEXEC keeps the pipe out of the child except as the dup2'd stdout and stderr. After the
    // parent closes its write end, the read loop sees end of file once the child exits.
    if (::pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    pid_t pid;
    int rc = posix_spawnp(&pid, "systemctl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    // Output is drained before waitpid so the child cannot block on a full pipe. Appending stops
    // once 65536 bytes are held (the last chunk can go over by up to 1023), but reading continues
    // to end of file.
    std::string out;
    if (rc == 0) {
        char buf[1024];
        ssize_t n;
        while ((n = ::read(pipefd[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
            if (n > 0 && out.size() < 65536)
                out.append(buf, static_cast<size_t>(n));
    }
    ::close(pipefd[0]);
    // A failed spawn returns -1 after both pipe ends are closed; there is no child to reap.
    if (rc != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output)
        *output = out;
    // Gives systemctl's exit status, or -1 for a pipe or spawn failure or a child ended by a
    // signal; callers treat 0 as success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool SystemdServiceManager::Exists(const std::string& name)
{
    struct stat st {};
    // SafeName runs first so an unsafe name never reaches the file system. Existence here means
    // only that the unit file is present.
    return SafeName(name) && ::stat(UnitPath(name).c_str(), &st) == 0;
}

unsigned SystemdServiceManager::Create(const ServiceConfig& c)
{
    if (!SafeName(c.name))
        return kErrorInvalidParameter;
    if (Exists(c.name))
        return kErrorServiceExists;
    // EACCES or EPERM from the write maps to access denied, and any other errno to invalid
    // function.
    if (!WriteFileAtomically(UnitPath(c.name), {UnitText(c)}, 0644))
        return errno == EACCES || errno == EPERM ? kErrorAccessDenied : kErrorInvalidFunction;
    // daemon-reload makes systemd read the new unit; its exit status does not affect the result.
    Systemctl({"daemon-reload"});
    return kServiceOk;
}

unsigned SystemdServiceManager::Delete(const std::string& name)
{
    if (!Exists(name))
        return kErrorServiceDoesNotExist;
    // Disabling happens before the unlink so systemd still knows the unit when it removes the
    // enablement links.
    Systemctl({"disable", name + ".service"});
    if (::unlink(UnitPath(name).c_str()) != 0)
        return kErrorAccessDenied;
    Systemctl({"daemon-reload"});
    return kServiceOk;
}

unsigned SystemdServiceManager::Start(const std::string& name)
{
    if (!Exists(name))
        return kErrorServiceDoesNotExist;
    // is-active --quiet exits 0 only for an active unit, so a running service is reported rather
    // than started again.
    if (Systemctl({"is-active", "--quiet", name + ".service"}) == 0)
        return kErrorServiceAlreadyRunning;
    return Systemctl({"start", name + ".service"}) == 0 ? kServiceOk : kErrorServiceStartFailed;
}

unsigned SystemdServiceManager::Stop(const std::string& name)
{
    if (!SafeName(name))
        return kErrorInvalidParameter;
    // A running unit whose file was just deleted (uninstall) still stops.
    if (Systemctl({"is-active", "--quiet", name + ".service"}) != 0)
        return Exists(name) ? kErrorServiceNotActive : kErrorServiceDoesNotExist;
    // Reached only for an active unit, possibly one whose file is gone; a failed stop maps to
    // invalid function.
    return Systemctl({"stop", name + ".service"}) == 0 ? kServiceOk : kErrorInvalidFunction;
}

unsigned SystemdServiceManager::SetStartType(const std::string& name, StartType type)
{
    if (!Exists(name))
        return kErrorServiceDoesNotExist;
    int rc = 0;
    // Automatic enables the unit through its WantedBy target. Demand removes that enablement, so
    // only an explicit start runs it. Disabled masks the unit, which blocks any start until it is
    // unmasked.
    switch (type) {
    case StartType::Automatic:
        rc = Systemctl({"enable", name + ".service"});
        break;
    case StartType::Demand:
        rc = Systemctl({"disable", name + ".service"});
        break;
    case StartType::Disabled:
        rc = Systemctl({"mask", name + ".service"});
        break;
    }
    return rc == 0 ? kServiceOk : kErrorInvalidFunction;
}

// Each recording method first appends a call line, then applies the same rules as the systemd
// backend to the single State, whatever the name. Create replaces the whole State, so running and
// start type from before do not carry over.
unsigned RecordingServiceManager::Create(const ServiceConfig& config)
{
    std::lock_guard<std::mutex> l(m);
    calls.push_back("create " + config.name);
    if (state.exists)
        return kErrorServiceExists;
    state = State();
    state.exists = true;
    state.config = config;
    return kServiceOk;
}

unsigned RecordingServiceManager::Delete(const std::string& name)
{
    std::lock_guard<std::mutex> l(m);
    calls.push_back("delete " + name);
    if (!state.exists)
        return kErrorServiceDoesNotExist;
    // A running service stays running until stopped, as a deleted unit does.
    state.exists = false;
    return kServiceOk;
}

unsigned RecordingServiceManager::Start(const std::string& name)
{
    std::lock_guard<std::mutex> l(m);
    calls.push_back("start " + name);
    if (!state.exists)
        return kErrorServiceDoesNotExist;
    if (state.running)
        return kErrorServiceAlreadyRunning;
    state.running = true;
    return kServiceOk;
}

unsigned RecordingServiceManager::Stop(const std::string& name)
{
    std::lock_guard<std::mutex> l(m);
    calls.push_back("stop " + name);
    // Checking running before exists mirrors the systemd backend, which can stop a deleted unit
    // that is still running.
    if (!state.running)
        return state.exists ? kErrorServiceNotActive : kErrorServiceDoesNotExist;
    state.running = false;
    return kServiceOk;
}

unsigned RecordingServiceManager::SetStartType(const std::string& name, StartType type)
{
    std::lock_guard<std::mutex> l(m);
    // The start type is recorded as its enum number, for example "start-type svc 2" for Automatic.
    calls.push_back("start-type " + name + " " + std::to_string(static_cast<int>(type)));
    if (!state.exists)
        return kErrorServiceDoesNotExist;
    state.startType = type;
    return kServiceOk;
}

// The name is ignored because the model holds one service.
bool RecordingServiceManager::Exists(const std::string&)
{
    std::lock_guard<std::mutex> l(m);
    return state.exists;
}

// Returns a copy under the lock, so a test can read it while another thread calls the manager.
std::vector<std::string> RecordingServiceManager::Calls()
{
    std::lock_guard<std::mutex> l(m);
    return calls;
}

RecordingServiceManager::State RecordingServiceManager::Get()
{
    std::lock_guard<std::mutex> l(m);
    return state;
}

void RecordingServiceManager::Set(const State& s)
{
    std::lock_guard<std::mutex> l(m);
    state = s;
}

namespace {
std::mutex g_managerMutex;
// GetServiceManager hands out a reference into this pointer, so that reference holds only until
// SetServiceManager replaces the pointer.
std::shared_ptr<ServiceManager> g_manager;
} // namespace

ServiceManager& GetServiceManager()
{
    std::lock_guard<std::mutex> l(g_managerMutex);
    if (!g_manager) {
        // VELMORA_SERVICE_MANAGER=recording selects the recording backend (tests of the program).
        const char* which = std::getenv("VELMORA_SERVICE_MANAGER");
        // Any other value, or none, selects the systemd backend.
        if (which && std::strcmp(which, "recording") == 0)
            g_manager = std::make_shared<RecordingServiceManager>();
        else
            g_manager = std::make_shared<SystemdServiceManager>();
    }
    return *g_manager;
}

// Installing null makes the next GetServiceManager choose a backend from the environment again.
void SetServiceManager(std::shared_ptr<ServiceManager> manager)
{
    std::lock_guard<std::mutex> l(g_managerMutex);
    g_manager = std::move(manager);
}

bool NotifyServiceManager(const std::string& state)
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path)
        return false;
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    size_t len = std::strlen(path);
    // The path must fit in sun_path. No terminating null is needed because the address length
    // below counts the path bytes exactly.
    if (len >= sizeof(addr.sun_path))
        return false;
    std::memcpy(addr.sun_path, path, len);
    // A leading '@' names an abstract socket, whose address starts with a null byte.
    if (addr.sun_path[0] == '@')
        addr.sun_path[0] = '\0'; // abstract socket
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The length is the header plus the path bytes with no null; for abstract sockets every
    // counted byte is part of the name.
    socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    // MSG_NOSIGNAL avoids SIGPIPE. Success means the whole state string went out as one datagram.
    ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), alen);
    ::close(fd);
    return n == static_cast<ssize_t>(state.size());
}

std::string CurrentUserName()
{
    passwd entry {};
    passwd* found = nullptr;
    char buffer[4096];
    // Uses a fixed 4096-byte buffer. When the lookup fails, "root" is returned rather than an
    // empty name.
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return "root";
}

} // namespace tarnwick::Platform
