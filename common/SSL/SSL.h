#pragma once
#include <memory>
#include <string>

#include <openssl/types.h>

namespace tarnwick::SSL {

// A TLS context shared by every link made from it; read-only once created.
using Context = std::shared_ptr<SSL_CTX>;

// Library set-up; call once before any TLS use and Finalize after every user stopped.
void Initialize();
void Finalize();

// The system's own root authority as PEM text (built in at configure time).
const std::string& GetRootCertificate();

// OpenSSL's text for the last error queued on this thread ("" when none).
std::string LastErrorText();
// Drops every error queued on this thread.
void ClearErrors();

} // namespace tarnwick::SSL
