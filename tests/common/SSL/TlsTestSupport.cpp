/*
 * Runs openssl and other programs as child processes, with standard input on one pipe and standard
 * output and error merged into a non-blocking pipe, and adds loopback sockets, file reading and
 * writing, certificate making and log capture. A Process spawns its program in the constructor.
 * Write and CloseInput feed it, and Pump drains whatever output is ready into one growing buffer
 * that WaitFor, Output and Wait all read. Wait reaps the child and then keeps pumping until the
 * pipe reports its end, so the output it leaves is complete. OpenSSLServer and Pki build on
 * Process and RunCommand, and LogCapture registers one writer for the whole process and guards its
 * lines with a mutex.
 */
#include "TlsTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/SSL/Authority.h"
#include "common/SSL/Certificate.h"
#include "common/SSL/SSL.h"
#include "support/Ports.h"

extern char** environ;

namespace tls_test {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from now until the deadline; zero or negative once it has passed.
int64_t MsLeft(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

} // namespace

// Spawns the program found through PATH; the parent keeps the write end of the input pipe and the
// read end of the output pipe.
Process::Process(const std::vector<std::string>& args) {
    int inPipe[2], outPipe[2];
    // O_CLOEXEC keeps these ends out of the child except where dup2 places them on 0, 1 and 2,
    // because dup2 does not carry the flag to its copies.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // SIGPIPE is reset to its default in the child, so a child writing to a closed pipe dies from
    // it even if this process ignores the signal.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // argv points into the strings of args, which outlive the spawn call.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child's ends are closed here, so once the child exits, reads of out report end of file.
    close(inPipe[0]);
    close(outPipe[1]);
    in = inPipe[1];
    out = outPipe[0];
    // Non-blocking, so Pump can read in a loop and stop when no more data is ready instead of
    // blocking.
    fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
    if (rc != 0) {
        pid = -1;
        throw std::runtime_error("cannot start " + args[0]);
    }
}

// Kills and reaps the child first, then closes whichever pipe ends are still open.
Process::~Process() {
    Kill();
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
}

// One write call; a partial write, an error or an already closed input all give false.
bool Process::Write(const std::string& text) {
    if (in < 0)
        return false;
    return ::write(in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Closing the write end gives the child end of file on its standard input; in becomes -1, so a
// second call does nothing.
void Process::CloseInput() {
    if (in >= 0)
        close(in);
    in = -1;
}

// Waits up to timeoutMs for data, then reads until read reports no data ready (-1) or end of file
// (0). At end of file the pipe is closed and out set to -1, which WaitFor and Wait take as the
// sign that no more output will come.
void Process::Pump(int timeoutMs) {
    if (out < 0)
        return;
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out, buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            close(out);
            out = -1;
        }
        return;
    }
}

// Pumps in slices of at most 100 ms so the deadline is checked often: 250 ms gives slices of 100,
// 100 and 50. Text already present returns true without waiting; at the deadline or at the pipe's
// end, one last search decides.
bool Process::WaitFor(const std::string& text, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (output.find(text) == std::string::npos) {
        const int64_t left = MsLeft(deadline);
        if (left <= 0 || out < 0)
            return output.find(text) != std::string::npos;
        Pump(static_cast<int>(std::min<int64_t>(left, 100)));
    }
    return true;
}

// Takes in output that is ready now, without waiting, and returns a copy of everything read so
// far.
std::string Process::Output() {
    Pump(0);
    return output;
}

// A 20 ms pump alternates with a non-blocking waitpid, so output keeps draining while the child
// runs and a child blocked on a full pipe can go on.
int Process::Wait(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ended) {
        Pump(20);
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            ended = true;
            break;
        }
        if (MsLeft(deadline) <= 0)
            return -1;
    }
    // After reaping, the pipe is read to its end so Output holds everything written before the
    // exit.
    while (out >= 0)
        Pump(100);
    // A death by signal maps to 128 plus the signal number: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Only a started child not yet reaped is signalled; the blocking waitpid reaps it and records its
// status for Wait.
void Process::Kill() {
    if (pid > 0 && !ended) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ended = true;
    }
}

// Input goes in one write before stdin is closed, so the program sees end of file after it. On a
// timeout the code is -1 and p's destructor kills the program.
CommandResult RunCommand(const std::vector<std::string>& args, const std::string& input, int timeoutMs) {
    Process p(args);
    if (!input.empty())
        p.Write(input);
    p.CloseInput();
    CommandResult result;
    result.exitCode = p.Wait(timeoutMs);
    result.output = p.Output();
    return result;
}

// Port 0 lets the system pick a free port, which s_server prints after the ACCEPT marker; the
// constructor reads it from there.
OpenSSLServer::OpenSSLServer(const std::vector<std::string>& options)
    : process([&] {
          std::vector<std::string> args{"openssl", "s_server", "-accept", "127.0.0.1:0"};
          args.insert(args.end(), options.begin(), options.end());
          return args;
      }()) {
    if (!process.WaitFor("ACCEPT 127.0.0.1:"))
        throw std::runtime_error("s_server did not start: " + process.Output());
    // The line is complete once its line break is there.
    const std::string marker = "ACCEPT 127.0.0.1:";
    for (int i = 0; i < 50; ++i) {
        const std::string text = process.Output();
        const size_t at = text.find(marker) + marker.size();
        const size_t end = text.find('\n', at);
        if (end != std::string::npos) {
            port = static_cast<uint16_t>(std::stoi(text.substr(at, end - at)));
            return;
        }
        process.WaitFor("\n", 100);
    }
    throw std::runtime_error("s_server port unknown");
}

// Throws instead of returning a negative descriptor, so callers need no error check.
int ListenLoopback(uint16_t& port) {
    const int s = velmora_test::ListenLoopback(port, 16);
    if (s < 0)
        throw std::runtime_error("listen failed");
    return s;
}

int ConnectLoopback(uint16_t port) {
    const int s = velmora_test::ConnectLoopback(port);
    if (s < 0)
        throw std::runtime_error("connect failed");
    return s;
}

// Returns accept4's result as is, -1 on failure; the accepted socket is close-on-exec, so spawned
// programs do not inherit it.
int AcceptOne(int listener) { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

// The connection waits in the listener's queue until AcceptOne takes it, after which the listener
// is no longer needed and is closed.
std::pair<int, int> TcpPair() {
    uint16_t port = 0;
    const int listener = ListenLoopback(port);
    const int client = ConnectLoopback(port);
    const int server = AcceptOne(listener);
    close(listener);
    return {client, server};
}

// A path that cannot be read gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces any existing content; write errors are not reported.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// Loaded on the first call and shared by every later one; ok needs both files non-empty and the
// certificate equal, byte for byte, to the root the SSL library has built in.
const DevAuthority& DevCA() {
    static const DevAuthority authority = [] {
        DevAuthority a;
        a.cert = ReadFile(velmora_test::SourceDir() + "/docs/dev-ca/ca.pem");
        a.key = ReadFile(velmora_test::SourceDir() + "/docs/dev-ca/ca.key");
        a.ok = !a.cert.empty() && !a.key.empty() && a.cert == tarnwick::SSL::GetRootCertificate();
        return a;
    }();
    return authority;
}

// GenerateCSR makes a fresh key and request, which the authority then signs with the given node
// id, serial and validity bounds.
tarnwick::SSL::Identity MakeNodeIdentity(const std::string& caCert, const std::string& caKey, const std::string& nid,
                                        int64_t serial, int64_t notBefore, int64_t notAfter) {
    std::string request, key;
    tarnwick::SSL::GenerateCSR("_", "machine-" + nid, request, key);
    const std::string cert =
        tarnwick::SSL::SignCertificateRequest(request, caCert, caKey, nid, serial, notBefore, notAfter);
    if (cert.empty())
        throw std::runtime_error("signing failed");
    return {cert + caCert, key};
}

// openssl req makes a new key and a self-signed certificate valid for 30 days that may sign
// certificates and CRLs; a non-zero exit throws with openssl's output.
void Pki::MakeRoot(const std::string& name, const std::string& subject) {
    const CommandResult r =
        RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             Path(name + ".key"), "-out", Path(name + ".pem"), "-subj", subject, "-days", "30", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    if (r.exitCode != 0)
        throw std::runtime_error("root: " + r.output);
}

// Two openssl runs: req makes the key and request, then x509 signs it. The extension lines go
// under an [ext] heading in a file so that -extensions ext selects them; a non-empty issuerKey
// replaces <issuer>.key as the signing key.
void Pki::MakeLeaf(const std::string& name, const std::string& issuer, const std::string& subject,
                   const std::string& extensions, const std::string& serial, const std::string& issuerKey) {
    CommandResult r = RunCommand({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                           "-keyout", Path(name + ".key"), "-out", Path(name + ".csr"), "-subj", subject});
    if (r.exitCode != 0)
        throw std::runtime_error("request: " + r.output);
    WriteFile(Path(name + ".ext"), "[ext]\n" + extensions + "\n");
    r = RunCommand({"openssl", "x509", "-req", "-in", Path(name + ".csr"), "-CA", Path(issuer + ".pem"), "-CAkey",
             issuerKey.empty() ? Path(issuer + ".key") : issuerKey, "-set_serial", serial, "-days", "30",
             "-sha256", "-extfile", Path(name + ".ext"), "-extensions", "ext", "-out", Path(name + ".pem")});
    if (r.exitCode != 0)
        throw std::runtime_error("sign: " + r.output);
}

// The writer is created on the first call and never deleted, so the logging system can keep using
// it for the life of the process.
LogCapture& LogCapture::Get() {
    static LogCapture* capture = [] {
        auto* c = new LogCapture;
        tarnwick::Core::Logging::SetLevel(0, 5);
        tarnwick::Core::Logging::AddWriter(c, 0);
        return c;
    }();
    return *capture;
}

// Formatting happens before the lock is taken; vsnprintf cuts text longer than 4095 bytes, and the
// label is ignored.
void LogCapture::Write(int level, const char*, const char* format, va_list args) {
    char buffer[4096];
    vsnprintf(buffer, sizeof buffer, format, args);
    std::lock_guard<std::mutex> guard(lock);
    lines.emplace_back(level, buffer);
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> guard(lock);
    lines.clear();
}

// A level of 0 matches lines of every level.
int LogCapture::Count(const std::string& part, int level) {
    std::lock_guard<std::mutex> guard(lock);
    int n = 0;
    for (const auto& [l, text] : lines)
        if ((level == 0 || l == level) && text.find(part) != std::string::npos)
            ++n;
    return n;
}

// Each line as its level number, a space and the text.
std::string LogCapture::All() {
    std::lock_guard<std::mutex> guard(lock);
    std::string all;
    for (const auto& [l, text] : lines)
        all += std::to_string(l) + " " + text + "\n";
    return all;
}

} // namespace tls_test
