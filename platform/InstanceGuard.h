#pragma once
#include <string>

namespace tarnwick::Platform {

// A named object held for the life of the process, the counterpart of a
// named kernel event: an abstract Unix-domain socket named from the object's
// name and the node root. The kernel frees it when the process dies.
class InstanceGuard {
public:
    InstanceGuard() = default;
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // True when another process holds the object under this root.
    static bool IsHeld(const std::string& objectName, const std::string& root = {});

    // Takes the object; false when another process holds it (or it cannot be made).
    bool Acquire(const std::string& objectName, const std::string& root = {});
    void Release();
    bool Held() const { return fd >= 0; }

    // The abstract socket name used (without the leading NUL), for tests and logs.
    static std::string SocketName(const std::string& objectName, const std::string& root = {});

private:
    int fd = -1;
};

} // namespace tarnwick::Platform
