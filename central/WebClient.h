#pragma once
#include <string>

#include <json/value.h>

#include "central/WebApi.h"

namespace tarnwick::Central {

struct WebResult {
    bool ok = false;    // an answer with a JSON object body came
    int status = 0;
    Json::Value body;   // the answer's object
    std::string error;  // why there is none
};

// One signed POST to the web interface, framed as the GUI's client frames it.
// The server's certificate is checked against the system's roots and `host`.
WebResult PostSigned(const std::string& host, const std::string& port, const std::string& path, FormFields fields,
                     int timeoutMs = 30000);

struct Enrolment {
    std::string host = "127.0.0.1";
    std::string port = "8063";
    std::string email;
    std::string password;
    std::string name;
    std::string hid;
};

// Adds this computer to the account as the GUI's login does: a new key and
// certificate request, "/nodes/add", and after "NODE_EXISTS" "/nodes/delete"
// and a new try (three at most). On "OK" `identity` is the certificate chain
// followed by the private key, ready to store; the result is the last answer.
WebResult Enrol(const Enrolment& e, std::string& identity);

} // namespace tarnwick::Central
