/*
 * Answers the web interface's form-encoded POST requests. Handle parses the body into ordered
 * name/value pairs, checks the "token" field against a signature of the other values, requires
 * ver=1 and then routes by path to the add, delete, delete-all and version handlers. Each answer
 * is a status and a JSON object whose "error" entry carries the result word ("OK" on success) plus
 * a timestamp. The account handlers check e-mail and password through the Store. Nodes are added
 * with a certificate that the Authority issues inside the Store's add callback, and removed
 * through the RemoveNode callback.
 */
#include "central/WebApi.h"

#include <openssl/crypto.h>

#include <ctime>

#include "central/Authority.h"
#include "central/Store.h"
#include "common/Core/Logging.h"
#include "common/Core/Tools.h"

namespace tarnwick::Central {

namespace {

// Appended after the field values in SignFields; PostSigned on the client side calls the same
// SignFields, so both ends share it.
constexpr const char* kSalt = "kv47r2wq";
// Upper bound on the non-empty pairs ParseForm accepts; one more pair makes the whole form
// malformed.
constexpr size_t kMaxFields = 32;

// Linear search returning the first pair with that name, or null. With duplicate names the later
// values are never read here, though SignFields still signs them.
const std::string* Field(const FormFields& f, const char* name) {
    for (const auto& [k, v] : f)
        if (k == name)
            return &v;
    return nullptr;
}

// Missing and empty fields both read as an empty string; use Field or HasAll when the difference
// matters.
std::string Get(const FormFields& f, const char* name) {
    const std::string* v = Field(f, name);
    return v ? *v : std::string();
}

// The result word goes under "error" even for success ("OK"), together with the current time in
// seconds.
WebAnswer Word(const std::string& word, int status = 200) {
    WebAnswer a;
    a.status = status;
    a.body["error"] = word;
    a.body["timestamp"] = static_cast<Json::Int64>(time(nullptr));
    return a;
}

// Checks presence only: a field sent as "hid=" counts as present with an empty value.
bool HasAll(const FormFields& f, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (!Field(f, n))
            return false;
    return true;
}

} // namespace

// Decodes '+' to a blank and %XX to its byte, so "a%2Fb+c" gives "a/b c". A '%' without two hex
// digits after it clears ok and returns what was decoded so far.
std::string UrlDecode(const std::string& text, bool& ok) {
    ok = true;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            auto hex = [](char h) -> int {
                if (h >= '0' && h <= '9') return h - '0';
                if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                return -1;
            };
            // Both digits must exist: for "%4" at the end, i + 2 equals the size, so hi and lo are
            // -1.
            int hi = i + 2 < text.size() ? hex(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                ok = false;
                return out;
            }
            out.push_back(static_cast<char>(hi << 4 | lo));
            // Skips the two hex digits just consumed; the loop's ++i moves past the last one.
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Splits on '&', then each pair on its first '=', and decodes both halves. A pair without '='
// becomes a name with an empty value, and empty pairs (from "a=1&&b=2" or a trailing '&') are
// skipped. The pairs keep their order, which SignFields depends on.
bool ParseForm(const std::string& body, FormFields& out) {
    out.clear();
    size_t pos = 0;
    // Using <= lets the piece after the last '&' be read; an empty body yields one empty piece and
    // so an empty form.
    while (pos <= body.size()) {
        size_t end = body.find('&', pos);
        if (end == std::string::npos)
            end = body.size();
        std::string pair = body.substr(pos, end - pos);
        if (!pair.empty()) {
            // Checked before adding, so at most kMaxFields pairs are kept.
            if (out.size() >= kMaxFields)
                return false;
            size_t eq = pair.find('=');
            bool ok1 = true, ok2 = true;
            std::string name = UrlDecode(pair.substr(0, eq), ok1);
            std::string value = eq == std::string::npos ? std::string() : UrlDecode(pair.substr(eq + 1), ok2);
            if (!ok1 || !ok2)
                return false;
            out.emplace_back(std::move(name), std::move(value));
        }
        pos = end + 1;
    }
    return true;
}

// Concatenates only the values, not the names, in field order, skipping every "token" field, then
// appends the salt and hashes. For ver=1 and email=a@b the hashed text is "1a@b" followed by the
// salt. Reordering the fields changes the signature.
std::string SignFields(const FormFields& fields) {
    std::string text;
    for (const auto& [k, v] : fields)
        if (k != "token")
            text += v;
    text += kSalt;
    return Core::Tools::Md5Hex(text);
}

// When no RemoveNode is given, removal only deletes the node from the Store and ignores the
// reason.
WebApi::WebApi(Store& store, const Authority& authority, int certificateDays, RemoveNode remove)
    : store(store), authority(authority), certificateDays(certificateDays), remove(std::move(remove)) {
    if (!this->remove)
        this->remove = [&store](int64_t nid, const std::string&) { return store.DeleteNode(nid); };
}

// The order matters: a body that fails to parse is refused before any token check, and the version
// is checked only after the token, so an unsigned request never reaches a handler.
WebAnswer WebApi::Handle(const std::string& path, const std::string& body) {
    FormFields f;
    if (!ParseForm(body, f)) {
        LOG_WARNING("%s: malformed form", path.c_str());
        return Word("BAD_REQUEST", 400);
    }
    const std::string* token = Field(f, "token");
    std::string want = SignFields(f);
    // The size check must come first because CRYPTO_memcmp compares a fixed byte count; its time
    // does not depend on where the first difference lies.
    if (!token || token->size() != want.size() || CRYPTO_memcmp(token->data(), want.data(), want.size()) != 0) {
        LOG_WARNING("%s: bad token", path.c_str());
        return Word("BAD_TOKEN", 403);
    }
    // A wrong or missing version is answered with status 200 and the word, not with an HTTP error
    // status.
    if (Get(f, "ver") != "1") {
        LOG_WARNING("%s: unsupported version '%s'", path.c_str(), Get(f, "ver").c_str());
        return Word("unsupported_protocol");
    }
    if (path == "/nodes/add")
        return AddNode(f);
    if (path == "/nodes/delete")
        return DeleteNode(f);
    if (path == "/nodes/deleteall")
        return DeleteAll(f);
    // Needs no account check; only the token and the version are required.
    if (path == "/version/info")
        return VersionInfo();
    return Word("NOT_FOUND", 404);
}

namespace {

// The account's answer word, or "" when e-mail and password are right.
std::string CheckAccount(Store& store, const FormFields& f, Account& account) {
    switch (store.CheckPassword(Get(f, "email"), Get(f, "password"), account)) {
    case PasswordCheck::NotRegistered:
        return "NOT_REGISTERED";
    case PasswordCheck::WrongPassword:
        return "WRONG_PASSWORD";
    case PasswordCheck::Ok:
        break;
    }
    // A correct password is not enough: accounts with level 0 or below get PERMISSION_DENIED.
    if (account.level <= 0)
        return "PERMISSION_DENIED";
    return {};
}

} // namespace

// If this account already has a node with the same hid, the answer is NODE_EXISTS with that node's
// nid, so the caller can delete it and try again. Otherwise the node is added and the issued
// certificate is returned.
WebAnswer WebApi::AddNode(const FormFields& f) {
    // hid and csr must be present and non-empty; name may be empty.
    if (!HasAll(f, {"email", "password", "platform", "name", "hid", "csr", "timestamp"}) || Get(f, "hid").empty() ||
        Get(f, "csr").empty())
        return Word("BAD_REQUEST", 400);
    Account account;
    std::string word = CheckAccount(store, f, account);
    if (!word.empty()) {
        LOG_INFO("/nodes/add for '%s': %s", Get(f, "email").c_str(), word.c_str());
        return Word(word);
    }
    const std::string hid = Get(f, "hid");
    const std::string name = Get(f, "name");
    if (auto existing = store.FindNodeByHid(account.uid, hid)) {
        LOG_INFO("/nodes/add for '%s': node #%lld has hardware id '%s' already", account.email.c_str(),
                 static_cast<long long>(existing->nid), hid.c_str());
        WebAnswer a = Word("NODE_EXISTS");
        // The nid is sent as a decimal string, as in the OK answer.
        a.body["nid"] = std::to_string(existing->nid);
        return a;
    }
    std::string certificate;
    const std::string csr = Get(f, "csr");
    // The Store calls this with the new node's id. The callback fills serialText and returns
    // whether a certificate was issued, so false reports a request that could not be signed.
    auto nid = store.AddNode(account.uid, name, hid, [&](int64_t id, std::string& serialText) {
        int64_t serial = Authority::NewSerial();
        // Draws again while the serial is already in use, at most eight more times; the last draw
        // is used either way.
        for (int i = 0; i < 8 && store.SerialInUse(std::to_string(serial)); ++i)
            serial = Authority::NewSerial();
        certificate = authority.IssueNode(csr, id, serial, certificateDays);
        serialText = std::to_string(serial);
        return !certificate.empty();
    });
    if (!nid) {
        LOG_WARNING("/nodes/add for '%s': the request could not be signed", account.email.c_str());
        return Word("BAD_CSR");
    }
    LOG_INFO("Node #%lld ('%s', hardware id '%s') added to '%s'", static_cast<long long>(*nid), name.c_str(),
             hid.c_str(), account.email.c_str());
    WebAnswer a = Word("OK");
    a.body["certificate"] = certificate;
    a.body["user_email"] = account.email;
    a.body["comp_name"] = name;
    a.body["nid"] = std::to_string(*nid);
    a.body["level"] = account.level;
    return a;
}

// Once the account check passes, the answer is always OK; "deleted" tells whether a node with that
// hid was found and removed.
WebAnswer WebApi::DeleteNode(const FormFields& f) {
    if (!HasAll(f, {"email", "password", "hid", "timestamp"}))
        return Word("BAD_REQUEST", 400);
    Account account;
    std::string word = CheckAccount(store, f, account);
    if (!word.empty())
        return Word(word);
    auto node = store.FindNodeByHid(account.uid, Get(f, "hid"));
    // Deleting what is not there leaves the account as asked: still "OK".
    bool deleted = node && remove(node->nid, "node_deleted");
    if (deleted)
        LOG_INFO("Node #%lld removed from '%s'", static_cast<long long>(node->nid), account.email.c_str());
    WebAnswer a = Word("OK");
    a.body["deleted"] = deleted ? 1 : 0;
    return a;
}

// Removes every node the Store lists for the account, counting only removals that report success.
WebAnswer WebApi::DeleteAll(const FormFields& f) {
    if (!HasAll(f, {"email", "password", "timestamp"}))
        return Word("BAD_REQUEST", 400);
    Account account;
    std::string word = CheckAccount(store, f, account);
    if (!word.empty())
        return Word(word);
    unsigned count = 0;
    for (const auto& node : store.NodesOfAccount(account.uid))
        count += remove(node.nid, "node_deleted") ? 1 : 0;
    LOG_INFO("%u node(s) removed from '%s'", count, account.email.c_str());
    WebAnswer a = Word("OK");
    a.body["deleted"] = count;
    return a;
}

// "proto" 3 is reported separately from the "ver" value 1 that Handle requires.
WebAnswer WebApi::VersionInfo() {
    WebAnswer a = Word("OK");
    a.body["version"] = kServerVersion;
    a.body["proto"] = 3;
    return a;
}

} // namespace tarnwick::Central
