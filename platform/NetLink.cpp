/*
 * Reads the machine's network state and reports when it changes. QueryAdapters merges getifaddrs
 * entries per interface and attaches the IPv4 default gateways that DefaultRoutes takes from a
 * netlink route dump. LookupNeighbour searches the IPv4 neighbour table the same way, both through
 * Dump's request-and-collect loop. ChangeWatcher and FolderWatcher each hand one descriptor, a
 * netlink notification socket or an inotify instance, to a Waiter thread that calls their callback
 * when it becomes readable.
 */
#include "platform/NetLink.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "common/Core/Logging.h"

namespace tarnwick::Platform::NetLink {

namespace {

// A dump larger than this is not a routing table we can trust.
constexpr size_t kMaxDumpMessages = 200000;
// Receive timeout for each wait in Dump: 3000 ms becomes a timeval of 3 s and 0 µs, and a longer
// wait fails recvmsg and ends the dump with an error.
constexpr int kDumpTimeoutMs = 3000;

// Addresses are copied in network byte order; for any other family only systemFamily is filled in.
IpAddress FromSockaddr(const struct sockaddr* sa)
{
    IpAddress a;
    a.systemFamily = sa->sa_family;
    if (sa->sa_family == AF_INET) {
        a.family = IpAddress::kIPv4;
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        std::memcpy(a.bytes.data(), &in->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
        a.family = IpAddress::kIPv6;
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    }
    return a;
}

// Closes the descriptor when it leaves scope, so every early return of Dump releases the socket.
class Fd {
public:
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

// Sends one dump request and hands every answer message to the handler.
bool Dump(uint16_t type, const void* body, size_t bodyLength,
          const std::function<void(const struct nlmsghdr*)>& handler, std::string& error)
{
    Fd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (sock.get() < 0) {
        error = "socket(NETLINK_ROUTE) failed: " + std::to_string(errno);
        return false;
    }
    struct timeval tv = {kDumpTimeoutMs / 1000, (kDumpTimeoutMs % 1000) * 1000};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct sockaddr_nl local {};
    local.nl_family = AF_NETLINK;
    // nl_pid 0 asks the kernel to pick the port id; getsockname reads it back so that answers can
    // be matched to this socket by nlmsg_pid.
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        error = "bind(NETLINK_ROUTE) failed: " + std::to_string(errno);
        return false;
    }
    socklen_t localLength = sizeof local;
    ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &localLength);

    struct {
        struct nlmsghdr header;
        char body[64];
    } request{};
    if (bodyLength > sizeof request.body)
        return false;
    // A process-wide counter gives each dump its own sequence number, even when dumps run on
    // several threads at once.
    static std::atomic<uint32_t> sequence{1};
    uint32_t seq = sequence++;
    request.header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(bodyLength));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    std::memcpy(request.body, body, bodyLength);
    struct sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        error = "sendto(NETLINK_ROUTE) failed: " + std::to_string(errno);
        return false;
    }

    // A datagram longer than the 64 KiB buffer sets MSG_TRUNC and is refused rather than parsed in
    // part.
    std::vector<char> buf(64 * 1024);
    size_t messages = 0;
    for (;;) {
        struct sockaddr_nl from {};
        struct iovec iov = {buf.data(), buf.size()};
        struct msghdr msg {};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t got = ::recvmsg(sock.get(), &msg, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = "recvmsg(NETLINK_ROUTE) failed: " + std::to_string(errno);
            return false;
        }
        if (msg.msg_flags & MSG_TRUNC) {
            error = "netlink answer truncated";
            return false;
        }
        if (from.nl_pid != 0)
            continue;
        // NLMSG_OK and NLMSG_NEXT walk the messages packed in one datagram, lowering left by each
        // aligned message length until no whole header remains.
        int left = static_cast<int>(got);
        for (auto* h = reinterpret_cast<const struct nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != seq || h->nlmsg_pid != local.nl_pid)
                continue;
            // The dump ends with NLMSG_DONE; an NLMSG_ERROR carries a negative errno, reported as
            // a positive number.
            if (h->nlmsg_type == NLMSG_DONE)
                return true;
            if (h->nlmsg_type == NLMSG_ERROR) {
                auto* e = static_cast<const struct nlmsgerr*>(NLMSG_DATA(h));
                error = "netlink error " + std::to_string(-e->error);
                return false;
            }
            // Counts messages over all datagrams of the dump, so many small datagrams still stop
            // at kMaxDumpMessages.
            if (++messages > kMaxDumpMessages) {
                error = "netlink dump too long";
                return false;
            }
            handler(h);
        }
    }
}

struct Route {
    int ifindex = 0;
    uint32_t priority = 0;
    IpAddress gateway;
};

// Walks the rtnexthop entries packed in an RTA_MULTIPATH attribute; each hop has its own interface
// and attributes and takes the route's metric. Only hops with a 4-byte gateway become routes. The
// walk stops at a hop shorter than its header or longer than what is left.
void ReadNextHops(const struct rtattr* multipath, std::vector<Route>& routes, uint32_t priority)
{
    int left = static_cast<int>(RTA_PAYLOAD(multipath));
    auto* hop = static_cast<const struct rtnexthop*>(RTA_DATA(multipath));
    while (left >= static_cast<int>(sizeof(struct rtnexthop)) && hop->rtnh_len >= sizeof(struct rtnexthop) &&
           hop->rtnh_len <= left) {
        Route r;
        r.ifindex = hop->rtnh_ifindex;
        r.priority = priority;
        int attrLeft = hop->rtnh_len - static_cast<int>(sizeof(struct rtnexthop));
        for (auto* a = RTNH_DATA(hop); RTA_OK(a, attrLeft); a = RTA_NEXT(a, attrLeft)) {
            if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == 4) {
                r.gateway.family = IpAddress::kIPv4;
                r.gateway.systemFamily = AF_INET;
                std::memcpy(r.gateway.bytes.data(), RTA_DATA(a), 4);
            }
        }
        if (r.gateway.family == IpAddress::kIPv4)
            routes.push_back(r);
        // Hops are 4-byte aligned: an 8-byte header plus an 8-byte gateway attribute moves the
        // walk by 16.
        left -= RTNH_ALIGN(hop->rtnh_len);
        hop = RTNH_NEXT(hop);
    }
}

// Collects IPv4 default routes, meaning unicast routes with a zero-length destination prefix in
// the main table. A route with both a gateway and an interface becomes one entry; otherwise its
// multipath hops are read.
bool DefaultRoutes(std::vector<Route>& routes, std::string& error)
{
    struct rtmsg req {};
    req.rtm_family = AF_INET;
    return Dump(RTM_GETROUTE, &req, sizeof req, [&](const struct nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg)))
            return;
        auto* rt = static_cast<const struct rtmsg*>(NLMSG_DATA(h));
        if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST)
            return;
        // rtm_table has only 8 bits; RTA_TABLE, when present, carries the full table id and
        // replaces it.
        uint32_t table = rt->rtm_table;
        Route r;
        const struct rtattr* multipath = nullptr;
        int left = static_cast<int>(RTM_PAYLOAD(h));
        for (auto* a = RTM_RTA(rt); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
            switch (a->rta_type) {
            case RTA_TABLE:
                if (RTA_PAYLOAD(a) == 4)
                    std::memcpy(&table, RTA_DATA(a), 4);
                break;
            case RTA_OIF:
                if (RTA_PAYLOAD(a) == 4)
                    std::memcpy(&r.ifindex, RTA_DATA(a), 4);
                break;
            case RTA_PRIORITY:
                if (RTA_PAYLOAD(a) == 4)
                    std::memcpy(&r.priority, RTA_DATA(a), 4);
                break;
            case RTA_GATEWAY:
                if (RTA_PAYLOAD(a) == 4) {
                    r.gateway.family = IpAddress::kIPv4;
                    r.gateway.systemFamily = AF_INET;
                    std::memcpy(r.gateway.bytes.data(), RTA_DATA(a), 4);
                }
                break;
            case RTA_MULTIPATH:
                multipath = a;
                break;
            default:
                break;
            }
        }
        if (table != RT_TABLE_MAIN)
            return;
        if (r.gateway.family == IpAddress::kIPv4 && r.ifindex > 0)
            routes.push_back(r);
        else if (multipath)
            ReadNextHops(multipath, routes, r.priority);
    }, error);
}

} // namespace

// getifaddrs lists an interface once per address, so entries are merged by name. The AF_PACKET
// entry gives the hardware address and index, and every other entry adds an address. up needs both
// IFF_UP and IFF_RUNNING.
bool QueryAdapters(std::vector<Adapter>& adapters, std::string& error)
{
    adapters.clear();
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        error = "getifaddrs() failed: " + std::to_string(errno);
        return false;
    }
    std::map<std::string, Adapter> byName;
    for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_name)
            continue;
        Adapter& a = byName[ifa->ifa_name];
        a.name = ifa->ifa_name;
        a.up = (ifa->ifa_flags & IFF_UP) && (ifa->ifa_flags & IFF_RUNNING);
        if (!ifa->ifa_addr)
            continue;
        if (ifa->ifa_addr->sa_family == AF_PACKET) {
            auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
            size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
            a.hardwareAddress.assign(ll->sll_addr, ll->sll_addr + n);
            a.index = ll->sll_ifindex;
        } else {
            a.addresses.push_back(FromSockaddr(ifa->ifa_addr));
        }
    }
    ::freeifaddrs(list);

    std::vector<Route> routes;
    std::string routeError;
    // Without routes the adapters are still returned, with no gateways, and the function still
    // succeeds.
    if (!DefaultRoutes(routes, routeError))
        LOG_WARNING("Unable to read default routes: %s", routeError.c_str());
    // The stable sort puts each adapter's lowest-metric gateway first; routes with equal metrics
    // keep dump order.
    std::stable_sort(routes.begin(), routes.end(),
                     [](const Route& x, const Route& y) { return x.priority < y.priority; });

    for (auto& [name, a] : byName) {
        if (a.index == 0)
            a.index = static_cast<int>(::if_nametoindex(name.c_str()));
        for (auto& r : routes)
            if (r.ifindex == a.index)
                a.gateways.push_back(r.gateway);
        adapters.push_back(std::move(a));
    }
    // The map yields adapters by name; the result is ordered by interface index instead.
    std::sort(adapters.begin(), adapters.end(), [](const Adapter& x, const Adapter& y) { return x.index < y.index; });
    return true;
}

// The result is Dump's success, not whether the address was found. No match leaves hardwareAddress
// empty, and so does a match without a link-layer address. Only the first matching entry is used,
// and its address is capped at 32 bytes.
bool LookupNeighbour(const IpAddress& address, std::vector<uint8_t>& hardwareAddress, std::string& error)
{
    hardwareAddress.clear();
    bool found = false;
    struct ndmsg req {};
    req.ndm_family = AF_INET;
    bool ok = Dump(RTM_GETNEIGH, &req, sizeof req, [&](const struct nlmsghdr* h) {
        if (found || h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ndmsg)))
            return;
        auto* nd = static_cast<const struct ndmsg*>(NLMSG_DATA(h));
        if (nd->ndm_family != AF_INET)
            return;
        const struct rtattr* dst = nullptr;
        const struct rtattr* lladdr = nullptr;
        // Attributes follow the aligned ndmsg; left is what remains of this message after it.
        int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(struct ndmsg)));
        for (auto* a = reinterpret_cast<const struct rtattr*>(reinterpret_cast<const char*>(nd) + NLMSG_ALIGN(sizeof(struct ndmsg)));
             RTA_OK(a, left); a = RTA_NEXT(a, left)) {
            if (a->rta_type == NDA_DST)
                dst = a;
            else if (a->rta_type == NDA_LLADDR)
                lladdr = a;
        }
        if (!dst || RTA_PAYLOAD(dst) != 4 || std::memcmp(RTA_DATA(dst), address.bytes.data(), 4) != 0)
            return;
        found = true;
        if (lladdr) {
            size_t n = std::min<size_t>(RTA_PAYLOAD(lladdr), 32);
            auto* p = static_cast<const uint8_t*>(RTA_DATA(lladdr));
            hardwareAddress.assign(p, p + n);
        }
    }, error);
    return ok;
}

namespace {

// A thread that waits on one descriptor and an eventfd that stops it.
class Waiter {
public:
    // Start takes ownership of the descriptor: Stop closes it along with the eventfd.
    bool Start(int descriptor, std::function<bool(int)> onReady, const char* threadName)
    {
        fd = descriptor;
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0)
            return false;
        name = threadName;
        ready = std::move(onReady);
        thread = std::thread([this] { Run(); });
        return true;
    }
    void Stop()
    {
        // Writing to the eventfd makes it readable and wakes the poll in Run. The join also covers
        // a thread that already ended by itself, and a second Stop finds nothing to do.
        if (thread.joinable()) {
            uint64_t one = 1;
            ssize_t n = ::write(wake, &one, sizeof one);
            (void)n;
            thread.join();
        }
        if (wake >= 0)
            ::close(wake);
        if (fd >= 0)
            ::close(fd);
        wake = fd = -1;
    }
    ~Waiter() { Stop(); }

private:
    // Waits without a timeout; the thread ends when Stop signals, the descriptor reports an error,
    // or the callback returns false.
    void Run()
    {
        Core::Tools::SetThreadName(name.c_str());
        for (;;) {
            struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents)
                return;
            if (fds[0].revents & (POLLERR | POLLNVAL))
                return;
            if ((fds[0].revents & POLLIN) && !ready(fd))
                return;
        }
    }

    int fd = -1;
    int wake = -1;
    std::string name;
    std::function<bool(int)> ready; // false ends the thread
    std::thread thread;
};

} // namespace

// The reader lambda keeps a raw pointer to this state; it stays valid because the destructor's
// Stop joins the thread before impl is freed.
struct ChangeWatcher::Impl {
    Waiter waiter;
    std::function<void()> onChange;
};

ChangeWatcher::ChangeWatcher() : impl(std::make_unique<Impl>()) {}
ChangeWatcher::~ChangeWatcher()
{
    Stop();
}

bool ChangeWatcher::Start(std::function<void()> onChange)
{
    // Non-blocking so that the reader can drain every queued report and stop when recvfrom fails.
    int sock = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (sock < 0) {
        LOG_ERROR("socket(NETLINK_ROUTE) failed: %d", errno);
        return false;
    }
    struct sockaddr_nl addr {};
    addr.nl_family = AF_NETLINK;
    // Subscribes to link changes and to IPv4 and IPv6 address and route changes.
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        LOG_ERROR("bind(NETLINK_ROUTE) failed: %d", errno);
        ::close(sock);
        return false;
    }
    impl->onChange = std::move(onChange);
    Impl* state = impl.get();
    // Each wake-up drains the socket and calls onChange at most once, however many reports
    // arrived. ENOBUFS means the queue overflowed and reports were lost, so it counts as a change.
    // The reader always returns true, so the callback never ends the thread.
    return impl->waiter.Start(sock, [state](int fd) {
        char buf[16384];
        bool changed = false;
        for (;;) {
            struct sockaddr_nl from {};
            socklen_t fromLength = sizeof from;
            ssize_t got = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got < 0) {
                if (errno == ENOBUFS)
                    changed = true; // reports were lost; something changed
                break;
            }
            if (from.nl_pid == 0)
                changed = true;
        }
        if (changed)
            state->onChange();
        return true;
    }, "net:notify");
}

void ChangeWatcher::Stop()
{
    impl->waiter.Stop();
}

struct FolderWatcher::Impl {
    Waiter waiter;
    std::function<bool()> onWrite;
};

FolderWatcher::FolderWatcher() : impl(std::make_unique<Impl>()) {}
FolderWatcher::~FolderWatcher()
{
    Stop();
}

bool FolderWatcher::Start(const std::string& folder, std::function<bool()> onWrite)
{
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0)
        return false;
    // inotify watches only the folder itself, so the events are files written, modified, moved
    // into or created directly in it.
    if (::inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE) < 0) {
        ::close(fd);
        return false;
    }
    impl->onWrite = std::move(onWrite);
    Impl* state = impl.get();
    // Every queued event is read and dropped; onWrite runs once per wake-up that found any, and a
    // false return from it ends the thread.
    return impl->waiter.Start(fd, [state](int descriptor) {
        alignas(struct inotify_event) char buf[4096];
        bool any = false;
        while (::read(descriptor, buf, sizeof buf) > 0)
            any = true;
        return !any || state->onWrite();
    }, "net:hamachi");
}

void FolderWatcher::Stop()
{
    impl->waiter.Stop();
}

} // namespace tarnwick::Platform::NetLink
