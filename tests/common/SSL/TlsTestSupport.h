#pragma once
// Helpers of the TLS tests: openssl(1) as the other end and as an
// independent maker and checker of certificates, loopback sockets, log capture.
#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/Core/Logging.h"
#include "common/SSL/Identity.h"
#include "support/TempDir.h"

namespace tls_test {

struct CommandResult {
    int exitCode = -1; // -1 when it did not end in time
    std::string output; // standard output and error together
};

// Runs a program to its end (killed after timeoutMs), feeding it `input`.
CommandResult RunCommand(const std::vector<std::string>& args, const std::string& input = "", int timeoutMs = 60000);

// A program running beside the test, with its standard input and output as pipes.
class Process {
public:
    explicit Process(const std::vector<std::string>& args);
    ~Process(); // kills it when still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Write(const std::string& text);
    void CloseInput();
    // Waits until the output holds `text`; false after timeoutMs or at its end.
    bool WaitFor(const std::string& text, int timeoutMs = 20000);
    std::string Output();
    // Exit code, or -1 when it did not end within timeoutMs.
    int Wait(int timeoutMs = 20000);
    void Kill();
    pid_t Pid() const { return pid; }

private:
    void Pump(int timeoutMs);
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string output;
    int status = -1;
    bool ended = false;
};

// `openssl s_server ... -accept 127.0.0.1:0`, started and listening.
class OpenSSLServer {
public:
    explicit OpenSSLServer(const std::vector<std::string>& options);
    uint16_t Port() const { return port; }
    Process& Proc() { return process; }

private:
    Process process;
    uint16_t port = 0;
};

// A listening loopback socket on a free port.
int ListenLoopback(uint16_t& port);
int ConnectLoopback(uint16_t port);
int AcceptOne(int listener);
// Two ends of one loopback TCP connection.
std::pair<int, int> TcpPair();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// The development authority of the repository; `ok` is false when the build
// carries another built-in root (tests that need it then skip).
struct DevAuthority {
    bool ok = false;
    std::string cert, key;
};
const DevAuthority& DevCA();

// A node identity issued by GenerateCSR and SignCertificateRequest:
// certificate followed by the authority's certificate.
tarnwick::SSL::Identity MakeNodeIdentity(const std::string& caCert, const std::string& caKey, const std::string& nid,
                                        int64_t serial, int64_t notBefore, int64_t notAfter);

// Certificates made with openssl(1) in a temporary directory (EC P-256 keys).
class Pki {
public:
    // Self-signed authority <name>.pem / <name>.key.
    void MakeRoot(const std::string& name, const std::string& subject);
    // <name>.pem / <name>.key signed by <issuer>; `extensions` are lines of an
    // x509 extension section; serial as openssl takes it ("0x..." or decimal).
    void MakeLeaf(const std::string& name, const std::string& issuer, const std::string& subject,
                  const std::string& extensions, const std::string& serial = "1000",
                  const std::string& issuerKey = "");
    std::string Path(const std::string& file) const { return dir / file; }
    std::string Cert(const std::string& name) const { return ReadFile(Path(name + ".pem")); }
    std::string Key(const std::string& name) const { return ReadFile(Path(name + ".key")); }
    const std::string& Dir() const { return dir.path(); }

private:
    velmora_test::TempDir dir;
};

// Every log line of channel 0 from the moment of the first use.
class LogCapture : public tarnwick::Core::Logging::Writer {
public:
    static LogCapture& Get();
    void Write(int level, const char* label, const char* format, va_list args) override;
    void Clear();
    // Count of lines containing `part` (at `level`, when given).
    int Count(const std::string& part, int level = 0);
    bool Has(const std::string& part, int level = 0) { return Count(part, level) > 0; }
    std::string All();

private:
    std::mutex lock;
    std::vector<std::pair<int, std::string>> lines;
};

} // namespace tls_test
