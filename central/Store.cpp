/*
 * Keeps accounts, nodes, invites and banners in one SQLite database and hashes passwords with
 * PBKDF2-SHA256. Each call holds the recursive lock, directly or through QueryNodes or
 * QueryInvites. While the database is closed, the data calls return an empty or failure value.
 * Statements run through Stmt, which finalises on scope exit and turns a failed prepare into calls
 * that fail quietly. Multi-step changes in AddNode and DeleteNodesOfAccount use Transaction, which
 * rolls back on any early return. Node rows are read through one column list and ReadNode, whose
 * indexes must stay in step, and JSON columns are stored as compact text and read back through
 * ParseObject.
 */
#include "central/Store.h"
#include "central/JsonText.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <ctime>


#include "common/Core/Logging.h"

namespace tarnwick::Central {

namespace {

// Every hash records its own count, so changing this affects only new hashes; VerifyPassword reads
// the count from the stored text.
constexpr int kPbkdf2Iterations = 100000;

// Lowercase output, high nibble first: a byte 0x3f becomes "3f". This is the form Unhex accepts.
std::string Hex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

bool Unhex(const std::string& text, std::vector<unsigned char>& out) {
    // An odd length is rejected before out is touched; an uppercase or non-hex character returns
    // false with out partly filled.
    if (text.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int hi = nib(text[i]), lo = nib(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return true;
}

bool Pbkdf2(const std::string& password, const unsigned char* salt, size_t saltLen, int iterations,
            unsigned char* out, size_t outLen) {
    // True only when OpenSSL reports 1; the lengths are cast to int for the OpenSSL signature.
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                             static_cast<int>(saltLen), iterations, EVP_sha256(), static_cast<int>(outLen),
                             out) == 1;
}

// Null text, unparsable text and JSON that is not an object all give an empty object, so readers
// of devs, addr, direct and banners always get an object.
Json::Value ParseObject(const unsigned char* text) {
    Json::Value parsed;
    if (text && ParseText(reinterpret_cast<const char*>(text), parsed) && parsed.isObject())
        return parsed;
    return Json::Value(Json::objectValue);
}

std::string ColumnText(sqlite3_stmt* st, int i) {
    // A NULL column yields a null pointer and so an empty string.
    auto* p = sqlite3_column_text(st, i);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

// One prepared statement, finalised on scope exit.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) {
        // On a failed prepare st stays null: Bind then does nothing and Step returns
        // SQLITE_MISUSE, so Done and row loops report failure, and finalising null is a no-op in
        // SQLite.
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
            LOG_ERROR("prepare failed: %s (%s)", sqlite3_errmsg(db), sql);
            st = nullptr;
        }
    }
    ~Stmt() { sqlite3_finalize(st); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    explicit operator bool() const { return st != nullptr; }
    Stmt& Bind(int i, int64_t v) {
        if (st) sqlite3_bind_int64(st, i, v);
        return *this;
    }
    Stmt& Bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as a CompactText result
        // may be bound.
        if (st) sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    int Step() { return st ? sqlite3_step(st) : SQLITE_MISUSE; }
    bool Done() { return Step() == SQLITE_DONE; }
    sqlite3_stmt* get() const { return st; }

private:
    sqlite3_stmt* st = nullptr;
};

// Rolls back unless committed.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db(db) {
        // BEGIN IMMEDIATE takes the write lock at the start, so a competing writer is waited for
        // (up to the busy timeout) here and not in the middle of the change.
        ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Transaction() {
        // Rolls back only when BEGIN succeeded and no COMMIT succeeded; a failed COMMIT therefore
        // also leads to ROLLBACK.
        if (ok && !committed)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    bool Commit() {
        committed = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        return committed;
    }
    bool ok = false;

private:
    sqlite3* db;
    bool committed = false;
};

Node ReadNode(sqlite3_stmt* st) {
    Node n;
    // Indexes 0 to 10 follow the order of kNodeColumns; adding or moving a column means changing
    // both.
    n.nid = sqlite3_column_int64(st, 0);
    n.uid = sqlite3_column_int64(st, 1);
    n.name = ColumnText(st, 2);
    n.hid = ColumnText(st, 3);
    n.serial = ColumnText(st, 4);
    n.st = ColumnText(st, 5);
    n.devs = ParseObject(sqlite3_column_text(st, 6));
    n.addr = ParseObject(sqlite3_column_text(st, 7));
    n.direct = ParseObject(sqlite3_column_text(st, 8));
    n.udp = sqlite3_column_int(st, 9) != 0;
    n.eip = sqlite3_column_int(st, 10) != 0;
    return n;
}

// The trailing space lets a WHERE or ORDER BY clause be appended directly.
constexpr const char* kNodeColumns =
    "SELECT nid, uid, name, hid, serial, st, devs, addr, direct, udp, eip FROM nodes ";

// Every statement uses IF NOT EXISTS, so the schema runs on each Open without harm. The partial
// unique index skips empty serials, which lets AddNode insert rows with serial '' before their
// certificate exists. The cascades from accounts to nodes to invites act only with foreign_keys
// on.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS accounts(
  uid INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  pwhash TEXT NOT NULL,
  level INTEGER NOT NULL DEFAULT 1,
  created INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS nodes(
  nid INTEGER PRIMARY KEY AUTOINCREMENT,
  uid INTEGER NOT NULL REFERENCES accounts(uid) ON DELETE CASCADE,
  name TEXT NOT NULL DEFAULT '',
  hid TEXT NOT NULL,
  serial TEXT NOT NULL,
  st TEXT NOT NULL DEFAULT 'off',
  devs TEXT NOT NULL DEFAULT '{}',
  addr TEXT NOT NULL DEFAULT '{}',
  direct TEXT NOT NULL DEFAULT '{}',
  udp INTEGER NOT NULL DEFAULT 0,
  eip INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL DEFAULT 0,
  UNIQUE(uid, hid));
CREATE UNIQUE INDEX IF NOT EXISTS nodes_serial ON nodes(serial) WHERE serial <> '';
CREATE TABLE IF NOT EXISTS invites(
  invid INTEGER PRIMARY KEY AUTOINCREMENT,
  nid INTEGER NOT NULL REFERENCES nodes(nid) ON DELETE CASCADE,
  devid TEXT NOT NULL,
  touid INTEGER NOT NULL REFERENCES accounts(uid) ON DELETE CASCADE,
  st TEXT NOT NULL,
  UNIQUE(nid, devid, touid));
CREATE TABLE IF NOT EXISTS banners(
  id TEXT PRIMARY KEY,
  body TEXT NOT NULL);
)SQL";

} // namespace

std::string HashPassword(const std::string& password) {
    // A 16-byte salt and a 32-byte key give 32 and 64 hex characters: "pbkdf2-sha256$100000$<32
    // hex>$<64 hex>". A failure of the random source or of the derivation returns an empty string,
    // which callers treat as failure.
    unsigned char salt[16];
    unsigned char hash[32];
    if (RAND_bytes(salt, sizeof salt) != 1 || !Pbkdf2(password, salt, sizeof salt, kPbkdf2Iterations, hash, sizeof hash))
        return {};
    return "pbkdf2-sha256$" + std::to_string(kPbkdf2Iterations) + "$" + Hex(salt, sizeof salt) + "$" +
           Hex(hash, sizeof hash);
}

bool VerifyPassword(const std::string& password, const std::string& stored) {
    const std::string prefix = "pbkdf2-sha256$";
    if (stored.compare(0, prefix.size(), prefix) != 0)
        return false;
    // p1 is the '$' ending the iteration count and p2 the one ending the salt; with the
    // 14-character prefix, "100000" fills positions 14 to 19 and p1 is 20.
    auto p1 = stored.find('$', prefix.size());
    if (p1 == std::string::npos)
        return false;
    auto p2 = stored.find('$', p1 + 1);
    if (p2 == std::string::npos)
        return false;
    int iterations = 0;
    try {
        // stoi throws on a non-number or an out-of-range count; either case is a mismatch.
        iterations = std::stoi(stored.substr(prefix.size(), p1 - prefix.size()));
    } catch (...) {
        return false;
    }
    std::vector<unsigned char> salt, want;
    // The count must lie in 1 to 10,000,000 and the stored key in 1 to 64 bytes, which bounds both
    // the derivation cost and the buffer size.
    if (iterations <= 0 || iterations > 10000000 || !Unhex(stored.substr(p1 + 1, p2 - p1 - 1), salt) ||
        !Unhex(stored.substr(p2 + 1), want) || want.empty() || want.size() > 64)
        return false;
    std::vector<unsigned char> got(want.size());
    if (!Pbkdf2(password, salt.data(), salt.size(), iterations, got.data(), got.size()))
        return false;
    // Compares in constant time over the stored key's length, since got was sized to match it.
    return CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

Store::~Store() { Close(); }

bool Store::Open(const std::string& path, std::string& error) {
    std::lock_guard g(lock);
    // Opening while already open succeeds without doing anything, and the new path is ignored.
    if (db)
        return true;
    // FULLMUTEX puts the connection in SQLite's serialized mode on top of the Store lock.
    // sqlite3_open_v2 may hand back a handle even on failure, so the message is read from it
    // before closing.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        db = nullptr;
        return false;
    }
    // Another process (the admin command line) may hold the write lock briefly.
    sqlite3_busy_timeout(db, 5000);
    // foreign_keys is per connection and off by default in SQLite, so it must be set on every open
    // for the cascades to work.
    if (!Exec("PRAGMA journal_mode=WAL") || !Exec("PRAGMA synchronous=FULL") || !Exec("PRAGMA foreign_keys=ON") ||
        !Exec(kSchema)) {
        error = sqlite3_errmsg(db);
        sqlite3_close(db);
        db = nullptr;
        return false;
    }
    return true;
}

void Store::Close() {
    std::lock_guard g(lock);
    if (db) {
        sqlite3_close(db);
        db = nullptr;
    }
}

// The caller must hold the lock and have db open; SQLite's message is logged and then freed.
bool Store::Exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        LOG_ERROR("sqlite: %s", msg ? msg : "?");
        sqlite3_free(msg);
        return false;
    }
    return true;
}

std::optional<int64_t> Store::AddAccount(const std::string& email, const std::string& password, int level,
                                         std::string& error) {
    std::lock_guard g(lock);
    if (!db) {
        error = "store is closed";
        return std::nullopt;
    }
    // Accepted addresses are 1 to 254 characters long, have no space, tab, CR or LF, and contain
    // an '@'; there is no other format check.
    if (email.empty() || email.size() > 254 || email.find_first_of(" \t\r\n") != std::string::npos ||
        email.find('@') == std::string::npos) {
        error = "invalid e-mail address";
        return std::nullopt;
    }
    // Only the space character is refused; other blanks such as tabs pass.
    if (password.empty() || password.find(' ') != std::string::npos) {
        error = "the password must not be empty nor contain blanks";
        return std::nullopt;
    }
    std::string hash = HashPassword(password);
    if (hash.empty()) {
        error = "password hashing failed";
        return std::nullopt;
    }
    Stmt st(db, "INSERT INTO accounts(email, pwhash, level, created) VALUES(?,?,?,?)");
    st.Bind(1, email).Bind(2, hash).Bind(3, level).Bind(4, static_cast<int64_t>(time(nullptr)));
    int rc = st.Step();
    if (rc != SQLITE_DONE) {
        // The email column is UNIQUE COLLATE NOCASE, so an address that differs only in letter
        // case also hits the constraint.
        error = rc == SQLITE_CONSTRAINT ? "an account with this e-mail exists already" : sqlite3_errmsg(db);
        return std::nullopt;
    }
    // The new row id is the account's uid.
    return sqlite3_last_insert_rowid(db);
}

bool Store::SetPassword(const std::string& email, const std::string& password) {
    std::lock_guard g(lock);
    // The hash is derived before the db check, while the lock is held.
    std::string hash = HashPassword(password);
    if (!db || hash.empty())
        return false;
    Stmt st(db, "UPDATE accounts SET pwhash=? WHERE email=?");
    // email=? compares with the column's NOCASE collation; an unknown address changes zero rows
    // and gives false.
    return st.Bind(1, hash).Bind(2, email).Done() && sqlite3_changes(db) == 1;
}

bool Store::SetLevel(const std::string& email, int level) {
    std::lock_guard g(lock);
    if (!db)
        return false;
    Stmt st(db, "UPDATE accounts SET level=? WHERE email=?");
    // As in SetPassword, exactly one matched row is needed for true.
    return st.Bind(1, level).Bind(2, email).Done() && sqlite3_changes(db) == 1;
}

std::vector<Account> Store::ListAccounts() {
    std::lock_guard g(lock);
    std::vector<Account> out;
    if (!db)
        return out;
    Stmt st(db, "SELECT uid, email, level FROM accounts ORDER BY uid");
    while (st.Step() == SQLITE_ROW)
        out.push_back({sqlite3_column_int64(st.get(), 0), ColumnText(st.get(), 1), sqlite3_column_int(st.get(), 2)});
    return out;
}

std::optional<Account> Store::FindAccount(const std::string& email) {
    std::lock_guard g(lock);
    if (!db)
        return std::nullopt;
    Stmt st(db, "SELECT uid, email, level FROM accounts WHERE email=?");
    st.Bind(1, email);
    if (st.Step() != SQLITE_ROW)
        return std::nullopt;
    return Account{sqlite3_column_int64(st.get(), 0), ColumnText(st.get(), 1), sqlite3_column_int(st.get(), 2)};
}

std::optional<Account> Store::GetAccount(int64_t uid) {
    std::lock_guard g(lock);
    if (!db)
        return std::nullopt;
    Stmt st(db, "SELECT uid, email, level FROM accounts WHERE uid=?");
    st.Bind(1, uid);
    if (st.Step() != SQLITE_ROW)
        return std::nullopt;
    return Account{sqlite3_column_int64(st.get(), 0), ColumnText(st.get(), 1), sqlite3_column_int(st.get(), 2)};
}

// out is filled whenever the account exists, including when the password is wrong.
PasswordCheck Store::CheckPassword(const std::string& email, const std::string& password, Account& out) {
    std::string hash;
    {
        std::lock_guard g(lock);
        if (!db)
            return PasswordCheck::NotRegistered;
        Stmt st(db, "SELECT uid, email, level, pwhash FROM accounts WHERE email=?");
        st.Bind(1, email);
        if (st.Step() != SQLITE_ROW)
            return PasswordCheck::NotRegistered;
        out = Account{sqlite3_column_int64(st.get(), 0), ColumnText(st.get(), 1), sqlite3_column_int(st.get(), 2)};
        hash = ColumnText(st.get(), 3);
    }
    // The key derivation is slow on purpose; it runs outside the lock.
    return VerifyPassword(password, hash) ? PasswordCheck::Ok : PasswordCheck::WrongPassword;
}

std::optional<int64_t> Store::AddNode(int64_t uid, const std::string& name, const std::string& hid,
                                      const IssueFn& issue) {
    // The lock is recursive, so issue may call back into Store on this thread while it is held.
    std::lock_guard g(lock);
    if (!db)
        return std::nullopt;
    Transaction tx(db);
    if (!tx.ok)
        return std::nullopt;
    // The serial starts as '' and is filled only after issue has produced it.
    Stmt ins(db, "INSERT INTO nodes(uid, name, hid, serial, created) VALUES(?,?,?,'',?)");
    ins.Bind(1, uid).Bind(2, name).Bind(3, hid).Bind(4, static_cast<int64_t>(time(nullptr)));
    if (!ins.Done())
        return std::nullopt;
    // This is the id that issue receives and certifies.
    int64_t nid = sqlite3_last_insert_rowid(db);
    std::string serial;
    // Any return before Commit leaves tx uncommitted, and its rollback removes the inserted row,
    // so a failed issue leaves no node behind.
    if (!issue(nid, serial) || serial.empty())
        return std::nullopt;
    Stmt upd(db, "UPDATE nodes SET serial=? WHERE nid=?");
    if (!upd.Bind(1, serial).Bind(2, nid).Done() || !tx.Commit())
        return std::nullopt;
    return nid;
}

std::vector<Node> Store::QueryNodes(const char* where, int64_t arg, const std::string* text) {
    std::lock_guard g(lock);
    std::vector<Node> out;
    if (!db)
        return out;
    // where is spliced into the SQL text, so it must be a fixed clause; values reach SQLite only
    // through the bindings.
    std::string sql = std::string(kNodeColumns) + where;
    Stmt st(db, sql.c_str());
    // A negative arg means no integer parameter, and text then becomes parameter 1; FindNodeByHid
    // binds uid as 1 and hid as 2.
    if (arg >= 0)
        st.Bind(1, arg);
    if (text)
        st.Bind(arg >= 0 ? 2 : 1, *text);
    while (st.Step() == SQLITE_ROW)
        out.push_back(ReadNode(st.get()));
    return out;
}

std::optional<Node> Store::GetNode(int64_t nid) {
    auto v = QueryNodes("WHERE nid=?", nid);
    if (v.empty())
        return std::nullopt;
    return v.front();
}

std::optional<Node> Store::FindNodeByHid(int64_t uid, const std::string& hid) {
    auto v = QueryNodes("WHERE uid=? AND hid=?", uid, &hid);
    if (v.empty())
        return std::nullopt;
    return v.front();
}

std::vector<Node> Store::NodesOfAccount(int64_t uid) { return QueryNodes("WHERE uid=? ORDER BY nid", uid); }

// -1 binds nothing, so the clause needs no parameter.
std::vector<Node> Store::AllNodes() { return QueryNodes("ORDER BY nid", -1); }

bool Store::DeleteNode(int64_t nid) {
    std::lock_guard g(lock);
    if (!db)
        return false;
    Stmt st(db, "DELETE FROM nodes WHERE nid=?");
    return st.Bind(1, nid).Done() && sqlite3_changes(db) == 1;
}

std::vector<int64_t> Store::DeleteNodesOfAccount(int64_t uid) {
    std::lock_guard g(lock);
    std::vector<int64_t> out;
    if (!db)
        return out;
    // The select and the delete share one transaction, so the returned list matches what was
    // removed; the cascade also drops the invites of those nodes.
    Transaction tx(db);
    {
        Stmt st(db, "SELECT nid FROM nodes WHERE uid=? ORDER BY nid");
        st.Bind(1, uid);
        while (st.Step() == SQLITE_ROW)
            out.push_back(sqlite3_column_int64(st.get(), 0));
    }
    Stmt del(db, "DELETE FROM nodes WHERE uid=?");
    if (!del.Bind(1, uid).Done() || !tx.Commit())
        out.clear();
    return out;
}

bool Store::SetNodeState(int64_t nid, const std::string& stText) {
    std::lock_guard g(lock);
    if (!db)
        return false;
    Stmt st(db, "UPDATE nodes SET st=? WHERE nid=?");
    return st.Bind(1, stText).Bind(2, nid).Done() && sqlite3_changes(db) == 1;
}

void Store::SetAllNodesOff() {
    std::lock_guard g(lock);
    // Only rows not already off are rewritten.
    if (db)
        Exec("UPDATE nodes SET st='off' WHERE st<>'off'");
}

bool Store::SetNodeName(int64_t nid, const std::string& name) {
    std::lock_guard g(lock);
    if (!db)
        return false;
    Stmt st(db, "UPDATE nodes SET name=? WHERE nid=?");
    return st.Bind(1, name).Bind(2, nid).Done() && sqlite3_changes(db) == 1;
}

bool Store::NameTaken(int64_t uid, const std::string& name, int64_t exceptNid) {
    std::lock_guard g(lock);
    if (!db)
        return false;
    // exceptNid leaves the node being renamed out, so its own name does not count as taken; the
    // name must match exactly.
    Stmt st(db, "SELECT 1 FROM nodes WHERE uid=? AND nid<>? AND name=?");
    st.Bind(1, uid).Bind(2, exceptNid).Bind(3, name);
    return st.Step() == SQLITE_ROW;
}

bool Store::SetNodeSerial(int64_t nid, const std::string& serial) {
    std::lock_guard g(lock);
    if (!db)
        return false;
    Stmt st(db, "UPDATE nodes SET serial=? WHERE nid=?");
    return st.Bind(1, serial).Bind(2, nid).Done() && sqlite3_changes(db) == 1;
}

bool Store::SerialInUse(const std::string& serial) {
    std::lock_guard g(lock);
    if (!db)
        return false;
    Stmt st(db, "SELECT 1 FROM nodes WHERE serial=?");
    st.Bind(1, serial);
    return st.Step() == SQLITE_ROW;
}

bool Store::SaveNodeInfo(const Node& node) {
    std::lock_guard g(lock);
    if (!db)
        return false;
    // The JSON fields are stored as compact text; the node row must already exist for true.
    Stmt st(db, "UPDATE nodes SET devs=?, addr=?, direct=?, udp=?, eip=? WHERE nid=?");
    st.Bind(1, CompactText(node.devs)).Bind(2, CompactText(node.addr)).Bind(3, CompactText(node.direct));
    st.Bind(4, node.udp ? 1 : 0).Bind(5, node.eip ? 1 : 0).Bind(6, node.nid);
    return st.Done() && sqlite3_changes(db) == 1;
}

std::optional<int64_t> Store::AddInvite(int64_t nid, const std::string& devid, int64_t touid, bool& existed) {
    std::lock_guard g(lock);
    // existed is reset first, so it is true only on a match.
    existed = false;
    if (!db)
        return std::nullopt;
    {
        Stmt st(db, "SELECT invid FROM invites WHERE nid=? AND devid=? AND touid=?");
        st.Bind(1, nid).Bind(2, devid).Bind(3, touid);
        // An existing invite is returned as it stands, its state untouched.
        if (st.Step() == SQLITE_ROW) {
            existed = true;
            return sqlite3_column_int64(st.get(), 0);
        }
    }
    // New invites start in state 'created'; the UNIQUE(nid, devid, touid) constraint also refuses
    // a duplicate insert.
    Stmt ins(db, "INSERT INTO invites(nid, devid, touid, st) VALUES(?,?,?,'created')");
    if (!ins.Bind(1, nid).Bind(2, devid).Bind(3, touid).Done())
        return std::nullopt;
    return sqlite3_last_insert_rowid(db);
}

std::vector<Invite> Store::QueryInvites(const char* where, int64_t arg) {
    std::lock_guard g(lock);
    std::vector<Invite> out;
    if (!db)
        return out;
    // The inner join supplies the owner from the node row, so an invite whose node row is gone is
    // not returned.
    std::string sql = std::string("SELECT i.invid, i.nid, n.uid, i.devid, i.touid, i.st FROM invites i "
                                  "JOIN nodes n ON n.nid = i.nid ") +
                      where + " ORDER BY i.invid";
    Stmt st(db, sql.c_str());
    // ?1 is always bound and ?2 only when the clause names it, both with the same arg;
    // InvitesOfAccount uses its uid for both.
    st.Bind(1, arg);
    if (std::string(where).find("?2") != std::string::npos)
        st.Bind(2, arg);
    while (st.Step() == SQLITE_ROW) {
        Invite i;
        i.invid = sqlite3_column_int64(st.get(), 0);
        i.nid = sqlite3_column_int64(st.get(), 1);
        i.owner = sqlite3_column_int64(st.get(), 2);
        i.devid = ColumnText(st.get(), 3);
        i.touid = sqlite3_column_int64(st.get(), 4);
        i.st = ColumnText(st.get(), 5);
        out.push_back(std::move(i));
    }
    return out;
}

std::optional<Invite> Store::GetInvite(int64_t invid) {
    auto v = QueryInvites("WHERE i.invid=?1", invid);
    if (v.empty())
        return std::nullopt;
    return v.front();
}

bool Store::SetInviteState(int64_t invid, const std::string& stText) {
    std::lock_guard g(lock);
    if (!db)
        return false;
    Stmt st(db, "UPDATE invites SET st=? WHERE invid=?");
    return st.Bind(1, stText).Bind(2, invid).Done() && sqlite3_changes(db) == 1;
}

bool Store::DeleteInvite(int64_t invid) {
    std::lock_guard g(lock);
    if (!db)
        return false;
    Stmt st(db, "DELETE FROM invites WHERE invid=?");
    return st.Bind(1, invid).Done() && sqlite3_changes(db) == 1;
}

std::vector<Invite> Store::InvitesOfAccount(int64_t uid) { return QueryInvites("WHERE n.uid=?1 OR i.touid=?2", uid); }

std::vector<Invite> Store::InvitesOfNode(int64_t nid) { return QueryInvites("WHERE i.nid=?1", nid); }

bool Store::SetBanner(const std::string& id, const Json::Value& banner) {
    std::lock_guard g(lock);
    if (!db)
        return false;
    // An upsert: a new id is inserted and an existing one has its body replaced.
    Stmt st(db, "INSERT INTO banners(id, body) VALUES(?,?) ON CONFLICT(id) DO UPDATE SET body=excluded.body");
    return st.Bind(1, id).Bind(2, CompactText(banner)).Done();
}

bool Store::DeleteBanner(const std::string& id) {
    std::lock_guard g(lock);
    if (!db)
        return false;
    Stmt st(db, "DELETE FROM banners WHERE id=?");
    return st.Bind(1, id).Done() && sqlite3_changes(db) == 1;
}

Json::Value Store::Banners() {
    std::lock_guard g(lock);
    Json::Value out(Json::objectValue);
    if (!db)
        return out;
    Stmt st(db, "SELECT id, body FROM banners ORDER BY id");
    while (st.Step() == SQLITE_ROW)
        out[ColumnText(st.get(), 0)] = ParseObject(sqlite3_column_text(st.get(), 1));
    return out;
}

} // namespace tarnwick::Central
