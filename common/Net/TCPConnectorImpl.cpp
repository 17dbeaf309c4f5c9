/*
 * Implements outgoing connections. Connect starts a worker thread per call that walks the endpoint
 * list, trying a direct TCP connect, a connect through the configured proxy, or both depending on
 * proxyMode. The worker hands the first connected socket, or kInvalidSocket, to the callback. Each
 * Connect owns an Attempt whose eventfd the timed connect wait also watches, so Terminate can cut
 * a pending attempt short and then join the latest worker. Proxy settings and credentials are JSON
 * text, taken from the options or else from ReadProxyRegistryValues, and parsed once in the
 * constructor.
 */
#include "common/Net/TCPConnectorImpl.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <memory>

#include "common/Core/Logging.h"
#include "common/Core/WorkLoop.h"
#include "common/IO/Socket.h"
#include "common/Net/Proxy.h"
#include "common/Net/ProxySettings.h"

namespace tarnwick::Net {

namespace {

bool ParseObject(const std::string& text, Json::Value& out)
{
    // Empty text, a parse error or a non-object document returns false and leaves out untouched,
    // so the member stays a null Json::Value.
    if (text.empty())
        return false;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors) || !value.isObject())
        return false;
    out = std::move(value);
    return true;
}

} // namespace

TCPConnector::Ptr CreateTCPConnector(int proxyMode)
{
    return CreateTCPConnector(proxyMode, TCPConnectorOptions{});
}

TCPConnector::Ptr CreateTCPConnector(int proxyMode, const TCPConnectorOptions& options)
{
    return std::make_shared<TCPConnectorImpl>(proxyMode, options);
}

// The eventfd is non-blocking and starts at zero. If eventfd fails, fd stays negative and only the
// aborted flag signals.
TCPConnectorImpl::Attempt::Attempt() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TCPConnectorImpl::Attempt::~Attempt()
{
    if (fd >= 0)
        ::close(fd);
}

void TCPConnectorImpl::Attempt::Abort()
{
    // The flag is set before the write so a worker woken by the eventfd already sees Aborted()
    // true. WaitSocket only polls the eventfd and never reads it, so once written it stays
    // readable and each later WaitSocket on it reports Aborted at once.
    aborted.store(true, std::memory_order_release);
    if (fd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
}

TCPConnectorImpl::TCPConnectorImpl(int mode, const TCPConnectorOptions& opts) : proxyMode(mode), options(opts)
{
    std::string settingsText, authText;
    // Either option, even one alone, replaces the registry entirely; the missing one becomes empty
    // text and so stays unparsed.
    if (options.proxySettings || options.proxyAuth) {
        settingsText = options.proxySettings.value_or("");
        authText = options.proxyAuth.value_or("");
    } else {
        ProxyRegistryValues values = ReadProxyRegistryValues();
        settingsText = std::move(values.settings);
        authText = std::move(values.auth);
    }
    // The proxy counts as enabled only when its "enabled" flag holds and its type is not "none"; a
    // parse failure leaves the flag false.
    if (ParseObject(settingsText, proxySettings))
        m_proxy_enabled = JsonFlag(proxySettings["enabled"]) && JsonText(proxySettings["type"]) != "none";
    if (ParseObject(authText, proxyAuth))
        authEnabled = JsonFlag(proxyAuth["enabled"]);
}

TCPConnectorImpl::~TCPConnectorImpl()
{
    // Aborts every live attempt and joins the latest worker, or detaches it when destruction
    // happens on that worker's own thread.
    Terminate();
}

bool TCPConnectorImpl::Connect(Endpoints endpoints, ConnectCallback callback)
{
    // Both checks fail before any thread starts, so the callback is not run when false is
    // returned.
    if (endpoints.empty()) {
        LOG_ERROR("Bad arguments: no endpoints");
        return false;
    }
    if (!callback) {
        LOG_ERROR("Bad arguments: no callback");
        return false;
    }
    auto attempt = std::make_shared<Attempt>();
    auto self = shared_from_this();
    std::thread previous;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Attempts of finished workers have expired and are pruned, so the list does not grow with
        // each call.
        std::erase_if(attempts, [](const std::weak_ptr<Attempt>& a) { return a.expired(); });
        attempts.push_back(attempt);
        // The previous worker is replaced, but its attempt stays registered, so a later Terminate
        // still aborts it.
        previous = std::move(worker);
        // The thread holds the connector until its callback has returned.
        worker = std::thread([self, endpoints = std::move(endpoints), callback = std::move(callback), attempt]() mutable {
            self->Worker(std::move(endpoints), std::move(callback), std::move(attempt));
        });
    }
    // An earlier worker goes on but is no longer waited for.
    if (previous.joinable())
        previous.detach();
    return true;
}

bool TCPConnectorImpl::ConnectTo(const std::string& host, const std::string& port, ConnectCallback callback)
{
    return Connect(Endpoints{{host, port}}, std::move(callback));
}

void TCPConnectorImpl::Terminate()
{
    std::thread latest;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Each registered attempt, including those of detached earlier workers, is woken; only the
        // latest worker is joined below.
        for (auto& weak : attempts)
            if (auto a = weak.lock())
                a->Abort();
        attempts.clear();
        if (worker.joinable()) {
            if (worker.get_id() == std::this_thread::get_id())
                worker.detach(); // destroyed on its own worker: it cannot wait for itself
            else
                latest = std::move(worker);
        }
    }
    if (latest.joinable())
        latest.join();
    LOG_DEBUG("Terminated.");
}

void TCPConnectorImpl::Worker(Endpoints endpoints, ConnectCallback callback, std::shared_ptr<Attempt> attempt)
{
    std::string peer = "[0.0.0.0]:0";
    std::string localPort;
    SocketHandle s = kInvalidSocket;
    // Endpoints are consumed in order. An abort stops the walk between endpoints, and DoConnect's
    // wait notices it during a pending connect.
    while (!endpoints.empty() && !attempt->Aborted()) {
        Endpoint ep = std::move(endpoints.front());
        endpoints.pop_front();
        const std::string& host = ep.first;
        const std::string& port = ep.second;
        Core::Tools::SetThreadName(("c:" + Tools::BracketEndpoint(host, port)).c_str());
        peer = Tools::BracketEndpoint(host, port);
        // With proxyMode 0 and an enabled proxy, the direct attempt is skipped; with mode 1 or 2,
        // or with no proxy, the worker connects directly first.
        bool direct = !m_proxy_enabled || proxyMode != 0;
        if (direct) {
            LOG_INFO("Connecting directly to '%s:%s'...", host.c_str(), port.c_str());
            int error = 0;
            s = DoConnect(host, port, localPort, error, *attempt);
            if (!IsValidSocket(s))
                LOG_ERROR("Failed to connect directly to '%s:%s': %d.", host.c_str(), port.c_str(), error);
        }
        // The proxy fallback runs after a failed or skipped direct attempt unless proxyMode is 2
        // or the proxy is disabled. In mode 1, a refused direct connect is retried through the
        // proxy before the next endpoint is tried.
        if (!IsValidSocket(s) && m_proxy_enabled && proxyMode != 2 && !attempt->Aborted()) {
            std::string type = JsonText(proxySettings["type"]);
            std::string proxyHost = JsonText(proxySettings["host"]);
            std::string proxyPort = JsonText(proxySettings["port"]);
            LOG_INFO("Connecting to %s Proxy '%s:%s'...", type.c_str(), proxyHost.c_str(), proxyPort.c_str());
            int error = 0;
            s = DoConnect(proxyHost, proxyPort, localPort, error, *attempt);
            if (!IsValidSocket(s)) {
                LOG_ERROR("Failed to connect to %s Proxy '%s:%s': %d.", type.c_str(), proxyHost.c_str(),
                          proxyPort.c_str(), error);
            } else if (!ConnectViaProxy(ep, s, *attempt)) {
                ::close(s);
                s = kInvalidSocket;
                // A handshake failure closes the proxy connection and forgets its local port, so
                // the next endpoint starts clean.
                localPort.clear();
                LOG_WARNING("Failed to connect to '%s:%s' via %s Proxy '%s:%s'.", host.c_str(), port.c_str(),
                            type.c_str(), proxyHost.c_str(), proxyPort.c_str());
            }
        }
        if (IsValidSocket(s))
            break;
        if (!endpoints.empty() && !attempt->Aborted())
            LOG_INFO("Going to retry another ep...");
    }
    if (IsValidSocket(s)) {
        LOG_INFO("Connected to '%s' from local port %s.", peer.c_str(), localPort.c_str());
        if (!localPort.empty())
            peer += ":" + localPort;
    } else if (attempt->Aborted()) {
        LOG_DEBUG("Connecting to '%s' given up: terminating.", peer.c_str());
    }
    // Runs once per worker, with kInvalidSocket after every endpoint failed or after an abort; the
    // callee owns any valid socket. OPENSSL_thread_stop then frees OpenSSL's per-thread state
    // before the thread ends.
    callback(s, peer);
    OPENSSL_thread_stop();
}

SocketHandle TCPConnectorImpl::DoConnect(const std::string& host, const std::string& port, std::string& localPort,
                                         int& error, Attempt& attempt)
{
    localPort.clear();
    std::string target = Tools::BracketEndpoint(host, port);
    // As in the acceptor, only the first resolved address is tried; a resolve failure is reported
    // as EHOSTUNREACH.
    auto list = Tools::GetAddrInfoPtr(host, port);
    if (!list) {
        LOG_ERROR("Failed to resolve address of remote peer '%s'", target.c_str());
        error = EHOSTUNREACH;
        return kInvalidSocket;
    }
    SocketHandle s = ::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (!IsValidSocket(s)) {
        error = errno;
        LOG_ERROR("Failed to create socket: %d", error);
        return kInvalidSocket;
    }
    // Connect without blocking and wait with a limit, so that a silent peer
    // neither hangs this worker nor the owner's Terminate.
    int rc = ::connect(s, list->ai_addr, list->ai_addrlen);
    // EINPROGRESS is the normal answer of a non-blocking connect; any other error fails at once.
    if (rc != 0 && errno != EINPROGRESS) {
        error = errno;
        LOG_ERROR("Failed to connect to '%s' using TCP: %d", target.c_str(), error);
        ::close(s);
        return kInvalidSocket;
    }
    if (rc != 0) {
        // The deadline is absolute: with the default 30000 ms and NowMs() at 1000, the wait ends
        // at 31000 however many times poll is retried.
        uint64_t deadline = Core::WorkLoop::NowMs() + static_cast<uint64_t>(options.connectTimeoutMs);
        Tools::WaitResult w = Tools::WaitSocket(s, POLLOUT, deadline, attempt.fd);
        if (w == Tools::WaitResult::TimedOut) {
            LOG_ERROR("Timed out connecting to '%s' using TCP", target.c_str());
            ::close(s);
            error = IO::kErrTimedOut;
            return kInvalidSocket;
        }
        if (w != Tools::WaitResult::Ready) {
            // Aborted means the attempt's eventfd was written and is reported as ECANCELED, while
            // Failed keeps poll's errno.
            error = w == Tools::WaitResult::Aborted ? ECANCELED : errno;
            LOG_ERROR("Failed to connect to '%s' using TCP: %d", target.c_str(), error);
            ::close(s);
            return kInvalidSocket;
        }
        int soError = 0;
        socklen_t len = sizeof soError;
        // Writability only says the connect finished; SO_ERROR tells whether it succeeded, for
        // example ECONNREFUSED when the peer refused.
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
            soError = errno;
        if (soError != 0) {
            error = soError;
            LOG_ERROR("Failed to connect to '%s' using TCP: %d", target.c_str(), error);
            ::close(s);
            return kInvalidSocket;
        }
    }
    // Callers get a blocking socket.
    Tools::SetSocketBlocking(s, true);
    int on = 1;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        LOG_ERROR("setsockopt(IPPROTO_TCP, TCP_NODELAY) failed: %d", errno);
    Tools::SetSocketKeepAlive(s);
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
        LOG_ERROR("getsockname() failed: %d", errno);
    } else {
        std::string localHost;
        // localPort stays empty when getsockname or getnameinfo fails; the socket is still
        // returned.
        Tools::SockAddrToString(reinterpret_cast<sockaddr*>(&local), localLen, localHost, localPort);
    }
    error = 0;
    return s;
}

bool TCPConnectorImpl::ConnectViaProxy(const Endpoint& target, SocketHandle s, Attempt& attempt)
{
    // The Proxy is addressed to the final target, not to the proxy host that s is already
    // connected to.
    Proxy proxy = Proxy::Make(target.first, target.second, proxySettings, proxyAuth, authEnabled);
    proxy.timeoutMs = options.handshakeTimeoutMs;
    // The handshake gets its own timeout and the same eventfd that the connect wait watched.
    proxy.abortFd = attempt.fd;
    return ConnectViaProxyType(JsonText(proxySettings["type"]), proxy, s);
}

} // namespace tarnwick::Net
