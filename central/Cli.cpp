/*
 * Runs the velmora-central command line: Parse splits the arguments into positional words and
 * options, the root directory comes from --root or DefaultRoot, and the first word picks the
 * command. "serve" fills ServerOptions, starts a CentralServer and blocks until a stop signal.
 * "status" and "kick" only talk to a running server over its admin socket, while the other
 * commands open the Store directly. "remove" asks a running server first and edits the store
 * itself only when that call fails; banner changes are stored, then a running server is told. Exit
 * status is 0 on success, 1 through Fail and 2 for usage errors.
 */
#include "central/Cli.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>

#include <json/writer.h>

#include "central/AdminSocket.h"
#include "central/CentralServer.h"
#include "central/Store.h"
#include "common/Core/Logging.h"
#include "common/SSL/SSL.h"

namespace tarnwick::Central {

namespace {

// Printed to stdout with exit 0 for --help, and to stderr with exit 2 when no command or an
// unknown one is given.
const char* kUsage =
    "usage: velmora-central [--root DIR] COMMAND ...\n"
    "  serve [--listen HOST] [--master-host HOST] [--master-ports P1,P2] [--web-host HOST]\n"
    "        [--web-port PORT] [--name HOSTNAME]... [--ca-dir DIR] [--ping SECONDS]\n"
    "        [--cert-days DAYS] [--log-level 1-5] [--quiet]\n"
    "  account add EMAIL [--password PASSWORD] [--level N]   (password from stdin when not given)\n"
    "  account list\n"
    "  account passwd EMAIL [--password PASSWORD]\n"
    "  account level EMAIL N\n"
    "  status                         nodes online with their devices\n"
    "  nodes                          every enrolled node\n"
    "  kick NID [--reason WORD]       sends \"goodbye\" to a connected node\n"
    "  remove NID                     removes a node from its account\n"
    "  banner set ID TEXT [--url URL] [--severity WORD]\n"
    "  banner del ID\n"
    "  banner list\n";

// Positional arguments and --options (an option given twice keeps every value).
struct Args {
    std::vector<std::string> words;
    std::multimap<std::string, std::string> opts;
    // With a repeated option this yields a single value, so Serve reads every --name through
    // equal_range instead; an absent option gives def.
    std::string Opt(const std::string& name, const std::string& def = {}) const {
        auto it = opts.find(name);
        return it == opts.end() ? def : it->second;
    }
    bool Has(const std::string& name) const { return opts.count(name) != 0; }
};

// Option forms: "--ping=5" and "--ping 5" both store ("--ping","5"), and the listed flags store an
// empty value. Anything not starting with "--", including "-x", becomes a positional word. An
// option other than a flag that ends the line fails with "<option> needs a value".
bool Parse(int argc, char** argv, Args& args, std::string& error) {
    static const std::set<std::string> flags = {"--quiet", "--help"};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) == 0) {
            std::string value;
            size_t eq = a.find('=');
            if (eq != std::string::npos) {
                value = a.substr(eq + 1);
                a.resize(eq);
            } else if (!flags.count(a)) {
                if (i + 1 >= argc) {
                    error = a + " needs a value";
                    return false;
                }
                value = argv[++i];
            }
            args.opts.emplace(a, value);
        } else {
            args.words.push_back(a);
        }
    }
    return true;
}

// Order of choice: VELMORA_CENTRAL_ROOT when set and non-empty, then /var/lib/velmora-central for
// root, then XDG_STATE_HOME, then HOME/.local/state, then /tmp. For HOME=/home/a with no
// XDG_STATE_HOME this gives /home/a/.local/state/velmora-central.
std::string DefaultRoot() {
    if (const char* r = std::getenv("VELMORA_CENTRAL_ROOT"); r && *r)
        return r;
    if (::geteuid() == 0)
        return "/var/lib/velmora-central";
    std::string base;
    if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x)
        base = x;
    else if (const char* h = std::getenv("HOME"); h && *h)
        base = std::string(h) + "/.local/state";
    else
        base = "/tmp";
    return base + "/velmora-central";
}

// The environment wins, then ROOT/ca when it already holds ca.key. Otherwise the build-time
// directory is used if one is defined, else ROOT/ca, where the CA files do not exist yet.
std::string DefaultCaDir(const std::string& root) {
    if (const char* c = std::getenv("VELMORA_CENTRAL_CA"); c && *c)
        return c;
    struct stat st {};
    if (::stat((root + "/ca/ca.key").c_str(), &st) == 0)
        return root + "/ca";
#ifdef VELMORA_DEV_CA_DIR
    return VELMORA_DEV_CA_DIR;
#else
    return root + "/ca";
#endif
}

// Empty pieces are dropped: "12063,,12064," gives {"12063","12064"}, and "" gives an empty list,
// which Serve rejects.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos)
            end = text.size();
        if (end > pos)
            out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// The whole text must be a number: "20" passes, while "20s", "" and out-of-range values fail. With
// trailing junk, out has already been set to the leading number when false comes back.
bool ToInt(const std::string& text, int& out) {
    try {
        size_t used = 0;
        out = std::stoi(text, &used);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

// Returns 1 so callers can write "return Fail(...)".
int Fail(const std::string& message) {
    std::fprintf(stderr, "velmora-central: %s\n", message.c_str());
    return 1;
}

// The mkdir result is ignored because an existing root is fine; a real failure shows up as a
// failed Open.
bool OpenStore(const std::string& root, Store& store, std::string& error) {
    ::mkdir(root.c_str(), 0700);
    if (!store.Open(DatabasePath(root), error)) {
        error = "cannot open " + DatabasePath(root) + ": " + error;
        return false;
    }
    return true;
}

// A given --password wins, even an empty one. Otherwise one line is read from stdin, with the
// prompt shown only on a terminal. A trailing CR from CRLF input is removed, and EOF gives an
// empty string.
std::string ReadPassword(const Args& args) {
    if (args.Has("--password"))
        return args.Opt("--password");
    if (::isatty(0))
        std::fprintf(stderr, "Password: ");
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

int Serve(const std::string& root, const Args& args) {
    ServerOptions o;
    o.root = root;
    o.caDir = args.Opt("--ca-dir", DefaultCaDir(root));
    // --listen is only the default for both hosts; --master-host and --web-host override it one by
    // one.
    std::string listen = args.Opt("--listen", "127.0.0.1");
    o.masterHost = args.Opt("--master-host", listen);
    o.webHost = args.Opt("--web-host", listen);
    if (args.Has("--master-ports"))
        o.masterPorts = SplitList(args.Opt("--master-ports"));
    o.webPort = args.Opt("--web-port", o.webPort);
    for (auto [it, end] = args.opts.equal_range("--name"); it != end; ++it)
        o.hostNames.push_back(it->second);
    // Without any --name, the system host name is used. The zeroed buffer and the size minus one
    // keep it NUL-terminated.
    if (o.hostNames.empty()) {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0 && *host)
            o.hostNames.emplace_back(host);
    }
    // The lower bound is checked even when the option is absent, so the ServerOptions defaults
    // must also satisfy it.
    if ((args.Has("--ping") && !ToInt(args.Opt("--ping"), o.pingSeconds)) || o.pingSeconds < 1)
        return Fail("--ping takes a number of seconds");
    if ((args.Has("--cert-days") && !ToInt(args.Opt("--cert-days"), o.certificateDays)) || o.certificateDays < 2)
        return Fail("--cert-days takes a number of days (at least 2)");
    int level = 3;
    if (args.Has("--log-level") && (!ToInt(args.Opt("--log-level"), level) || level < 1 || level > 5))
        return Fail("--log-level takes 1 to 5");
    if (o.masterPorts.empty())
        return Fail("--master-ports names no port");

    ::mkdir(root.c_str(), 0700);
    // The log file sits in the root, which was just created; stderr output is added unless --quiet
    // is given.
    Core::Logging::SetLevel(0, level);
    Core::Logging::AddWriter(Core::Logging::CreateRotatingFileWriter(root + "/central.log"));
    if (!args.Has("--quiet"))
        Core::Logging::AddWriter(Core::Logging::GetStderrWriter());

    // Signals are taken by this thread only; block them before any other starts.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // The braces make the server's destructor run before "return 0" and also on the failed-start
    // return.
    SSL::Initialize();
    std::string error;
    {
        CentralServer server(o);
        if (!server.Start(error)) {
            LOG_ERROR("Start failed: %s", error.c_str());
            return Fail(error);
        }
        // Only the first master port is printed.
        std::fprintf(stderr, "velmora-central: serving (nodes on %s:%s, web on https://%s:%s, root %s)\n",
                     o.masterHost.c_str(), o.masterPorts.front().c_str(), o.webHost.c_str(), o.webPort.c_str(),
                     root.c_str());
        int sig = 0;
        // SIGHUP is waited for but does not stop the server; only SIGINT or SIGTERM leave the
        // loop.
        do {
            sigwait(&set, &sig);
        } while (sig == SIGHUP);
        LOG_INFO("Signal %d: stopping", sig);
        server.Stop();
    }
    return 0;
}

// Tolerates a loosely shaped answer: non-object entries or info are treated as empty. Each device
// prints as id, st, kind and name, plus " - nick" when nick is a non-empty string.
void PrintDevices(const Json::Value& devs) {
    if (!devs.isObject())
        return;
    for (const auto& id : devs.getMemberNames()) {
        const Json::Value d = devs[id].isObject() ? devs[id] : Json::Value(Json::objectValue);
        const Json::Value info = d["info"].isObject() ? d["info"] : Json::Value(Json::objectValue);
        std::printf("    %-28s %-4s %-4s %s%s%s\n", id.c_str(), d["st"].isString() ? d["st"].asCString() : "",
                    info["kind"].isString() ? info["kind"].asCString() : "",
                    info["name"].isString() ? info["name"].asCString() : "",
                    info["nick"].isString() && !info["nick"].asString().empty() ? " - " : "",
                    info["nick"].isString() ? info["nick"].asCString() : "");
    }
}

// Needs a running server and fails when the admin call fails. Only links whose "logged" is boolean
// true are listed and counted.
int Status(const std::string& root) {
    Json::Value request(Json::objectValue), answer;
    request["cmd"] = "status";
    std::string error;
    if (!AdminSocket::Call(AdminSocketPath(root), request, answer, error))
        return Fail(error);
    const Json::Value& links = answer["links"];
    int online = 0;
    for (const auto& l : links) {
        if (!l.isObject() || !l["logged"].isBool() || !l["logged"].asBool())
            continue;
        ++online;
        std::printf("node %s  %-20s  %-28s  %s\n", l["nid"].asString().c_str(), l["name"].asString().c_str(),
                    l["email"].asString().c_str(), l["peer"].asString().c_str());
        PrintDevices(l["devs"]);
    }
    std::printf("%d node(s) online\n", online);
    return 0;
}

// Reads the store directly, so it works with no server running; nodes are grouped under each
// account in ListAccounts order.
int Nodes(Store& store) {
    for (const auto& a : store.ListAccounts()) {
        for (const auto& n : store.NodesOfAccount(a.uid)) {
            std::printf("node %lld  %-20s  %-28s  hid %s  %s  serial %s\n", static_cast<long long>(n.nid),
                        n.name.c_str(), a.email.c_str(), n.hid.c_str(), n.st.c_str(), n.serial.c_str());
            PrintDevices(n.devs);
        }
    }
    return 0;
}

// Tells a running server; silent when none runs.
void Tell(const std::string& root, const char* cmd, int64_t nid = 0, const std::string& reason = {}) {
    Json::Value request(Json::objectValue), answer;
    request["cmd"] = cmd;
    if (nid)
        request["nid"] = std::to_string(nid);
    if (!reason.empty())
        request["reason"] = reason;
    std::string error;
    AdminSocket::Call(AdminSocketPath(root), request, answer, error);
}

} // namespace

int RunCentralCommand(int argc, char** argv) {
    // The state holds password hashes and the host key: owner only.
    ::umask(077);
    Args args;
    std::string error;
    if (!Parse(argc, argv, args, error))
        return Fail(error);
    // --help prints to stdout and exits 0 even when a command is given.
    if (args.words.empty() || args.Has("--help")) {
        std::fputs(kUsage, args.words.empty() && !args.Has("--help") ? stderr : stdout);
        return args.Has("--help") ? 0 : 2;
    }
    const std::string root = args.Opt("--root", DefaultRoot());
    const std::string& cmd = args.words[0];
    if (cmd == "serve")
        return Serve(root, args);
    if (cmd == "status")
        return Status(root);
    if (cmd == "kick") {
        if (args.words.size() != 2)
            return Fail("kick NID");
        // The NID goes to the server as typed. The server answers with an "error" field, where
        // "OK" means success and any other text is printed as the failure.
        Json::Value request(Json::objectValue), answer;
        request["cmd"] = "kick";
        request["nid"] = args.words[1];
        request["reason"] = args.Opt("--reason", "kicked");
        if (!AdminSocket::Call(AdminSocketPath(root), request, answer, error))
            return Fail(error);
        if (answer["error"].asString() != "OK")
            return Fail(answer["error"].asString());
        std::printf("node %s kicked\n", args.words[1].c_str());
        return 0;
    }

    // Only the commands below open the store here; serve, status and kick never do.
    Store store;
    if (!OpenStore(root, store, error))
        return Fail(error);
    if (cmd == "nodes")
        return Nodes(store);
    if (cmd == "remove") {
        if (args.words.size() != 2)
            return Fail("remove NID");
        // Used only on the fallback path; text that is not a number yields 0 here, while the
        // server path receives the text as typed.
        int64_t nid = std::atoll(args.words[1].c_str());
        Json::Value request(Json::objectValue), answer;
        request["cmd"] = "remove_node";
        request["nid"] = args.words[1];
        // Through the server when it runs, so the node and its peers hear of it.
        if (AdminSocket::Call(AdminSocketPath(root), request, answer, error)) {
            if (answer["error"].asString() != "OK")
                return Fail(answer["error"].asString());
        } else if (!store.DeleteNode(nid)) {
            return Fail("no node " + args.words[1]);
        }
        std::printf("node %s removed\n", args.words[1].c_str());
        return 0;
    }
    if (cmd == "account") {
        const std::string sub = args.words.size() > 1 ? args.words[1] : "";
        if (sub == "list") {
            for (const auto& a : store.ListAccounts())
                std::printf("%lld  %-32s level %d  %zu node(s)\n", static_cast<long long>(a.uid), a.email.c_str(),
                            a.level, store.NodesOfAccount(a.uid).size());
            return 0;
        }
        // Every subcommand except list needs EMAIL as the third word.
        if (args.words.size() < 3)
            return Fail("account add|passwd|level EMAIL ...");
        const std::string email = args.words[2];
        if (sub == "add") {
            // The level defaults to 1. The password is handed to AddAccount unchecked here, and
            // that call reports refusals through error.
            int level = 1;
            if (args.Has("--level") && !ToInt(args.Opt("--level"), level))
                return Fail("--level takes a number");
            auto uid = store.AddAccount(email, ReadPassword(args), level, error);
            if (!uid)
                return Fail(error);
            std::printf("account %lld: %s\n", static_cast<long long>(*uid), email.c_str());
            return 0;
        }
        if (sub == "passwd") {
            std::string password = ReadPassword(args);
            // Rejects an empty password or one containing a space character; other blanks such as
            // tabs are not checked here.
            if (password.empty() || password.find(' ') != std::string::npos)
                return Fail("the password must not be empty nor contain blanks");
            return store.SetPassword(email, password) ? 0 : Fail("no account " + email);
        }
        if (sub == "level") {
            int level = 0;
            // Requires exactly "account level EMAIL N" with N a whole number.
            if (args.words.size() != 4 || !ToInt(args.words[3], level))
                return Fail("account level EMAIL N");
            return store.SetLevel(email, level) ? 0 : Fail("no account " + email);
        }
        return Fail("unknown account command: " + sub);
    }
    if (cmd == "banner") {
        const std::string sub = args.words.size() > 1 ? args.words[1] : "";
        if (sub == "list") {
            Json::Value b = store.Banners();
            for (const auto& id : b.getMemberNames())
                std::printf("%s  %s  %s  %s\n", id.c_str(), b[id]["severity"].asString().c_str(),
                            b[id]["text"].asString().c_str(), b[id]["url"].asString().c_str());
            return 0;
        }
        // TEXT must be a single argument, so a message with spaces has to be quoted. The URL
        // defaults to empty and the severity to "info".
        if (sub == "set" && args.words.size() == 4) {
            Json::Value banner(Json::objectValue);
            banner["valid"] = true;
            banner["text"] = args.words[3];
            banner["url"] = args.Opt("--url");
            banner["severity"] = args.Opt("--severity", "info");
            if (!store.SetBanner(args.words[2], banner))
                return Fail("cannot store the banner");
        } else if (sub == "del" && args.words.size() == 3) {
            if (!store.DeleteBanner(args.words[2]))
                return Fail("no banner " + args.words[2]);
        } else {
            return Fail("banner set ID TEXT | banner del ID | banner list");
        }
        // Reached only after a successful set or del, so a running server hears of the change;
        // list has already returned.
        Tell(root, "banners");
        return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
}

} // namespace tarnwick::Central
