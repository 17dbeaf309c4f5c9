/*
 * Turns kernel device events into Uevent values, delivered to a callback from a background thread.
 * ParseUevent splits one datagram and works on its own. KernelUeventSource::Start opens and binds
 * a netlink socket, creates an eventfd, stores the callback and starts Run. Run polls both
 * descriptors, parses each whole kernel datagram and calls the callback. Stop signals the eventfd,
 * joins the thread and only then closes both descriptors, so the thread never uses a closed
 * descriptor. CreateKernelUeventSource returns a source that is not started.
 */
#include "platform/Uevent.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/Core/Logging.h"

namespace tarnwick::Platform {

// For example, "add@/devices/x/usb1/1-1\0SUBSYSTEM=usb\0DEVTYPE=usb_device\0" gives action "add",
// devpath "/devices/x/usb1/1-1", subsystem "usb" and devtype "usb_device".
bool ParseUevent(const char* data, size_t length, Uevent& out)
{
    if (!data || length == 0)
        return false;
    // The header "action@devpath" is the first string; the rest are KEY=VALUE.
    const char* end = data + length;
    const char* header = data;
    const char* headerEnd = static_cast<const char*>(std::memchr(header, '\0', length));
    // The header must be NUL-terminated within length.
    if (!headerEnd)
        return false;
    const char* at = static_cast<const char*>(std::memchr(header, '@', static_cast<size_t>(headerEnd - header)));
    // An '@' is required and the action before it must not be empty; the devpath after it may be
    // empty.
    if (!at || at == header)
        return false;
    Uevent ev;
    ev.action.assign(header, at);
    ev.devpath.assign(at + 1, headerEnd);
    // Later ACTION and DEVPATH entries override the header's values; unknown keys and entries
    // without '=' are skipped, and a last entry without a NUL ends at length.
    for (const char* p = headerEnd + 1; p < end;) {
        const char* stop = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
        if (!stop)
            stop = end;
        std::string entry(p, stop);
        size_t eq = entry.find('=');
        if (eq != std::string::npos) {
            std::string key = entry.substr(0, eq), value = entry.substr(eq + 1);
            if (key == "ACTION")
                ev.action = value;
            else if (key == "DEVPATH")
                ev.devpath = value;
            else if (key == "SUBSYSTEM")
                ev.subsystem = value;
            else if (key == "DEVTYPE")
                ev.devtype = value;
        }
        p = stop + 1;
    }
    // out is written only on success, so it is left unchanged when false is returned.
    out = std::move(ev);
    return true;
}

namespace {

class KernelUeventSource final : public UeventSource {
public:
    // Stop in the destructor joins the thread before the members it uses are destroyed.
    ~KernelUeventSource() override { Stop(); }

    bool Start(Callback cb) override
    {
        // Start fails while a thread is already running or when the callback is empty.
        if (thread.joinable() || !cb)
            return false;
        sock = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        if (sock < 0) {
            LOG_ERROR("socket(NETLINK_KOBJECT_UEVENT) failed: %d", errno);
            return false;
        }
        struct sockaddr_nl addr {};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = 1; // the kernel's own events, not udev's re-broadcast
        if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            LOG_ERROR("bind(NETLINK_KOBJECT_UEVENT) failed: %d", errno);
            ::close(sock);
            sock = -1;
            return false;
        }
        // The eventfd is the channel Stop uses to end Run's wait on poll.
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            ::close(sock);
            sock = -1;
            return false;
        }
        // The callback is stored before the thread starts, so Run always sees it.
        callback = std::move(cb);
        thread = std::thread([this] { Run(); });
        return true;
    }

    void Stop() override
    {
        if (thread.joinable()) {
            // Writing 1 makes the eventfd readable, which wakes poll in Run so it returns; the
            // write result is ignored because join follows either way.
            uint64_t one = 1;
            ssize_t n = ::write(wake, &one, sizeof one);
            (void)n;
            thread.join();
        }
        // Closed only once the thread that used them has ended.
        if (sock >= 0)
            ::close(sock);
        if (wake >= 0)
            ::close(wake);
        // Resetting to -1 makes a later Stop, or the destructor after Stop, close nothing twice.
        sock = wake = -1;
    }

private:
    void Run()
    {
        Core::Tools::SetThreadName("usb:uevent");
        // Uevents are small; a larger datagram is truncated and dropped.
        char buf[8192];
        for (;;) {
            struct pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
            // The infinite timeout means only a socket event or the wake signal ends the wait.
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                LOG_ERROR("poll() failed: %d", errno);
                return;
            }
            // The wake signal is checked first, so events still pending on the socket are dropped
            // once Stop is called.
            if (fds[1].revents)
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            struct sockaddr_nl from {};
            struct iovec iov = {buf, sizeof buf};
            struct msghdr msg {};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            // MSG_DONTWAIT keeps recvmsg from blocking if the datagram has already gone.
            ssize_t got = ::recvmsg(sock, &msg, MSG_DONTWAIT);
            if (got < 0) {
                // ENOBUFS means the socket buffer overflowed; other receive errors are skipped
                // silently.
                if (errno == ENOBUFS) {
                    // Events were lost: report a change so the monitor rescans.
                    callback(Uevent{"overflow", "", "usb", ""});
                }
                continue;
            }
            // A sender nl_pid of 0 is the kernel; messages from user-space senders are ignored.
            if ((msg.msg_flags & MSG_TRUNC) || from.nl_pid != 0)
                continue; // only whole messages from the kernel itself
            Uevent ev;
            // The callback runs on this thread; a datagram that does not parse is dropped.
            if (ParseUevent(buf, static_cast<size_t>(got), ev))
                callback(ev);
        }
    }

    // Both descriptors are owned by the source and are -1 whenever closed.
    int sock = -1;
    int wake = -1;
    Callback callback;
    std::thread thread;
};

} // namespace

// The caller must call Start before any event arrives.
std::unique_ptr<UeventSource> CreateKernelUeventSource()
{
    return std::make_unique<KernelUeventSource>();
}

} // namespace tarnwick::Platform
