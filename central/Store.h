#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

struct sqlite3;

namespace tarnwick::Central {

struct Account {
    int64_t uid = 0;
    std::string email;
    int level = 1;
};

struct Node {
    int64_t nid = 0;
    int64_t uid = 0;
    std::string name;
    std::string hid;
    std::string serial;      // certificate serial, decimal
    std::string st = "off";  // "onl" or "off"
    Json::Value devs{Json::objectValue};   // device id -> {"st", "info"}
    Json::Value addr{Json::objectValue};   // "host:port" -> true
    Json::Value direct{Json::objectValue}; // node id -> bool
    bool udp = false;
    bool eip = false;
};

struct Invite {
    int64_t invid = 0;
    int64_t nid = 0;   // node that owns the device
    int64_t owner = 0; // account of that node
    std::string devid;
    int64_t touid = 0; // addressee account
    std::string st;    // "created" or "accepted"
};

enum class PasswordCheck { Ok, NotRegistered, WrongPassword };

// The server's persistent state in one SQLite database (WAL, every change in a
// transaction). Calls are serialised by one lock; each is short.
class Store {
public:
    Store() = default;
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    bool Open(const std::string& path, std::string& error);
    void Close();

    // Accounts
    std::optional<int64_t> AddAccount(const std::string& email, const std::string& password, int level,
                                      std::string& error);
    bool SetPassword(const std::string& email, const std::string& password);
    bool SetLevel(const std::string& email, int level);
    std::vector<Account> ListAccounts();
    std::optional<Account> FindAccount(const std::string& email);
    std::optional<Account> GetAccount(int64_t uid);
    PasswordCheck CheckPassword(const std::string& email, const std::string& password, Account& out);

    // Nodes. AddNode reserves the node id, lets `issue` make the certificate for
    // it (filling the serial) and commits only when issuing succeeded.
    using IssueFn = std::function<bool(int64_t nid, std::string& serial)>;
    std::optional<int64_t> AddNode(int64_t uid, const std::string& name, const std::string& hid,
                                   const IssueFn& issue);
    std::optional<Node> GetNode(int64_t nid);
    std::optional<Node> FindNodeByHid(int64_t uid, const std::string& hid);
    std::vector<Node> NodesOfAccount(int64_t uid);
    std::vector<Node> AllNodes();
    bool DeleteNode(int64_t nid);
    std::vector<int64_t> DeleteNodesOfAccount(int64_t uid);
    bool SetNodeState(int64_t nid, const std::string& st);
    void SetAllNodesOff();
    bool SetNodeName(int64_t nid, const std::string& name);
    bool NameTaken(int64_t uid, const std::string& name, int64_t exceptNid);
    bool SetNodeSerial(int64_t nid, const std::string& serial);
    bool SaveNodeInfo(const Node& node); // devs, addr, direct, udp, eip
    bool SerialInUse(const std::string& serial);

    // Invites
    std::optional<int64_t> AddInvite(int64_t nid, const std::string& devid, int64_t touid, bool& existed);
    std::optional<Invite> GetInvite(int64_t invid);
    bool SetInviteState(int64_t invid, const std::string& st);
    bool DeleteInvite(int64_t invid);
    // Invites whose device node belongs to `uid` or that are addressed to it.
    std::vector<Invite> InvitesOfAccount(int64_t uid);
    std::vector<Invite> InvitesOfNode(int64_t nid);

    // Banners: id -> banner object as the nodes get it.
    bool SetBanner(const std::string& id, const Json::Value& banner);
    bool DeleteBanner(const std::string& id);
    Json::Value Banners();

private:
    bool Exec(const char* sql);
    std::vector<Node> QueryNodes(const char* where, int64_t arg, const std::string* text = nullptr);
    std::vector<Invite> QueryInvites(const char* where, int64_t arg);

    std::recursive_mutex lock;
    sqlite3* db = nullptr;
};

// Password hashes: "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>".
std::string HashPassword(const std::string& password);
bool VerifyPassword(const std::string& password, const std::string& stored);

} // namespace tarnwick::Central
