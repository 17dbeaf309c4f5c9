#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::Central {

// The certificate authority the server issues with: node certificates from the
// nodes' requests, and its own host certificate for the web and master ports.
class Authority {
public:
    // Reads "ca.pem" and "ca.key" of a directory.
    bool Load(const std::string& directory, std::string& error);

    const std::string& CertificatePem() const { return caPem; }

    // A fresh serial that fits a signed 64-bit number (the nodes pin it as such).
    static int64_t NewSerial();

    // A node certificate followed by the authority's certificate, as the node
    // keeps it in its identity; "" when the request is bad.
    std::string IssueNode(const std::string& requestPem, int64_t nid, int64_t serial, int validityDays) const;

    // A host identity (certificate, authority certificate, private key in PEM)
    // for the given DNS names and IP addresses, kept in `path` (0600) and made
    // anew when missing, unreadable, near its end or for other names.
    std::string HostIdentity(const std::string& path, const std::vector<std::string>& names,
                             std::string& error) const;

private:
    std::string MakeHostIdentity(const std::vector<std::string>& names, std::string& error) const;

    std::string caPem;
    std::string caKey;
};

} // namespace tarnwick::Central
