// Adds this computer to an account without the GUI: what the GUI's login does
// (certificate request, "/nodes/add", the identity stored in the account's
// settings), so the service can log in.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "central/WebClient.h"
#include "common/Core/RegistryConfig.h"
#include "common/Core/SystemInfo.h"
#include "common/SSL/SSL.h"
#include "service/session/SettingsUser.h"

namespace {

const char* kUsage =
    "usage: velmora-enrol --email EMAIL [--password PASSWORD] [--name COMPUTER] [--host HOST]\n"
    "                     [--port PORT] [--user ACCOUNT_KEY] [--root NODE_ROOT]\n"
    "  The password is read from standard input when not given. The web host and port\n"
    "  default to the node's settings central_web_host and central_web_port.\n";

// Name of the effective user, or "root" when the lookup fails.
std::string CurrentUser() {
    if (passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name)
        return pw->pw_name;
    return "root";
}

} // namespace

int main(int argc, char** argv) {
    std::string email, password, name, host, port, user, root;
    bool havePassword = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value, exiting with status 2 when there is none.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "velmora-enrol: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            out = argv[++i];
        };
        if (a == "--email") value(email);
        else if (a == "--password") { value(password); havePassword = true; }
        else if (a == "--name") value(name);
        else if (a == "--host") value(host);
        else if (a == "--port") value(port);
        else if (a == "--user") value(user);
        else if (a == "--root") value(root);
        else if (a == "--help") { std::fputs(kUsage, stdout); return 0; }
        else { std::fputs(kUsage, stderr); return 2; }
    }
    if (email.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Exported before the config and settings calls below run.
    if (!root.empty())
        ::setenv("VELMORA_ROOT", root.c_str(), 1);
    if (!havePassword) {
        // The prompt is shown only on a terminal; getline reads one line without its newline.
        if (::isatty(0))
            std::fprintf(stderr, "Password: ");
        std::getline(std::cin, password);
    }
    // SSL is initialised before Enrol is called.
    tarnwick::SSL::Initialize();
    tarnwick::Central::Enrolment e;
    e.email = email;
    e.password = password;
    e.host = host.empty() ? tarnwick::Config::GetString(tarnwick::Config::kCentralWebHost, tarnwick::Config::kCentralWebHostDefault) : host;
    e.port = port.empty() ? tarnwick::Config::GetString(tarnwick::Config::kCentralWebPort, tarnwick::Config::kCentralWebPortDefault) : port;
    e.name = name.empty() ? tarnwick::Core::System::GetComputerName() : name;
    e.hid = tarnwick::Core::System::GetMachineId();
    std::string identity;
    auto r = tarnwick::Central::Enrol(e, identity);
    // Success is judged by a non-empty identity, not by the HTTP status.
    if (identity.empty()) {
        // The body's "error" string is preferred over the client's error; a status other than 0 or
        // 200 is appended, e.g. "... (HTTP 403)".
        std::string word = r.body["error"].isString() ? r.body["error"].asString() : r.error;
        std::fprintf(stderr, "velmora-enrol: enrolment failed: %s%s%s\n", word.c_str(),
                     r.status && r.status != 200 ? " (HTTP " : "",
                     r.status && r.status != 200 ? (std::to_string(r.status) + ")").c_str() : "");
        return 1;
    }
    // The account key defaults to the effective user's name.
    std::string key = user.empty() ? CurrentUser() : user;
    auto account = tarnwick::Settings::User::Get(key);
    // The address the server confirms is stored in place of the typed one when it is present.
    std::string confirmed = r.body["user_email"].isString() ? r.body["user_email"].asString() : std::string();
    account->SetCertificate(identity);
    account->SetEmail(confirmed.empty() ? email : confirmed);
    // Certificate and email are persisted only by this Save.
    account->Save();
    std::printf("enrolled as node %s of %s (account key '%s')\n", r.body["nid"].asString().c_str(),
                (confirmed.empty() ? email : confirmed).c_str(), key.c_str());
    return 0;
}
