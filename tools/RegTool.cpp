/*
 * Implements the velmora-reg command line for reading and editing the settings store. RunRegTool
 * parses arguments into Options and dispatches on the command word to Query, Add or Delete. Any
 * UsageError thrown on the way becomes a message plus the usage text: exit 2 when it carries text,
 * 0 for bare help. Add encodes the -d or -f data into the stored byte form for the chosen type
 * before creating the key, so invalid data never creates it. Query prints values through
 * FormatValue or as raw bytes, and Delete removes one value or a whole key.
 */
#include "tools/RegTool.h"

#include "common/Core/RegistryConfig.h"
#include "platform/Settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

namespace tarnwick::Tools {

using Platform::Hive;
using Platform::SettingsKey;
using Platform::StoredValue;
using Platform::ValueType;

namespace {

// Parsed command line. key defaults to the service key in HKLM and type to SZ, name and data stay
// empty unless given, and separator is the literal two characters backslash and 0.
struct Options {
    std::string command;
    std::string root;
    std::string key = Config::kServiceKey;
    Hive hive = Hive::LocalMachine;
    std::optional<std::string> name;
    ValueType type = ValueType::Sz;
    std::optional<std::string> data;
    std::optional<std::string> file;
    std::string separator = "\\0";
    bool secret = false;
    bool raw = false;
    bool tree = false;
};

// Thrown for bad usage. An empty text stands for --help, which prints the usage and exits 0.
struct UsageError {
    std::string text;
};

std::string HiveName(Hive h)
{
    return h == Hive::LocalMachine ? "HKLM" : "HKCU";
}

// Upper-case hex with two digits per byte and no separators, so the bytes 00 FF give "00FF".
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Spaces, tabs, newlines, colons and commas are skipped, so "7b 7D:00" and "7b7d00" both give
// three bytes. Any other non-hex character, or an odd digit count such as "abc", fails before out
// is touched.
bool ParseHex(const std::string& text, std::string& out)
{
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == ',' || c == '\t' || c == '\n')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        digits.push_back(c);
    }
    if (digits.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return true;
}

// Decimal (optionally negative) or 0x hexadecimal, within [min, max].
bool ParseNumber(const std::string& text, long double min, long double max, uint64_t& out)
{
    // Accepts an optional minus followed by decimal digits, or by 0x and hex digits, with no plus
    // sign and no spaces: "0x10" gives 16 and "-1" gives all ones.
    if (text.empty())
        return false;
    bool negative = text[0] == '-';
    std::string body = negative ? text.substr(1) : text;
    int base = 10;
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
        body = body.substr(2);
        base = 16;
    }
    // Rejects anything strtoull would stop at, so "12abc" fails here instead of yielding 12. A
    // bare "0x" has fewer than three characters, stays decimal and fails on the x.
    if (body.empty() || body.find_first_not_of(base == 16 ? "0123456789abcdefABCDEF" : "0123456789") !=
                            std::string::npos)
        return false;
    errno = 0;
    unsigned long long v = std::strtoull(body.c_str(), nullptr, base);
    // Magnitudes beyond 64 bits set ERANGE and are refused.
    if (errno == ERANGE)
        return false;
    // The bounds are checked on a long double so signed and unsigned limits fit one comparison:
    // for a DWORD, 4294967296 is above the maximum and -2147483649 below the minimum.
    long double signedValue = negative ? -static_cast<long double>(v) : static_cast<long double>(v);
    if (signedValue < min || signedValue > max)
        return false;
    // A negative number becomes its 64-bit two's complement, and callers keep only the low bytes,
    // so -1 as a DWORD is stored as FF FF FF FF.
    out = negative ? static_cast<uint64_t>(0) - v : v;
    return true;
}

std::string FormatValue(const StoredValue& v)
{
    switch (v.type) {
    case ValueType::Dword:
    case ValueType::Qword: {
        // When AsDword or AsQword gives nothing, the value is shown as its byte count and hex, for
        // example "(3 bytes) 010203", instead of as a number.
        auto d = v.type == ValueType::Dword ? Platform::AsDword(v).value_or(0) : 0;
        auto q = v.type == ValueType::Qword ? Platform::AsQword(v) : std::nullopt;
        bool sized = v.type == ValueType::Dword ? Platform::AsDword(v).has_value() : q.has_value();
        if (!sized)
            return "(" + std::to_string(v.data.size()) + " bytes) " + Hex(v.data);
        uint64_t x = v.type == ValueType::Dword ? d : *q;
        std::ostringstream s;
        // Hex first, then decimal: 4 prints as "0x4 (4)".
        s << "0x" << std::hex << x << std::dec << " (" << x << ")";
        return s.str();
    }
    case ValueType::Sz:
        return Platform::AsText(v);
    // Items are joined with the literal two characters backslash and 0, the default separator of
    // add, so the items a and bc print as a\0bc.
    case ValueType::MultiSz: {
        std::string joined;
        for (const auto& item : Platform::AsMultiText(v)) {
            if (!joined.empty())
                joined += "\\0";
            joined += item;
        }
        return joined;
    }
    // BINARY and any other type print as plain hex.
    default:
        return Hex(v.data);
    }
}

Options Parse(const std::vector<std::string>& args)
{
    Options o;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // next consumes the argument after an option and throws when the option comes last, as in
        // "add v -d".
        auto next = [&]() -> std::string {
            if (i + 1 >= args.size())
                throw UsageError{"missing argument after " + a};
            return args[++i];
        };
        if (a == "-h" || a == "--help")
            throw UsageError{};
        else if (a == "--root")
            o.root = next();
        else if (a == "-k" || a == "--key")
            o.key = next();
        else if (a == "-u" || a == "--user")
            o.hive = Hive::CurrentUser;
        else if (a == "--machine")
            o.hive = Hive::LocalMachine;
        else if (a == "-t" || a == "--type") {
            std::string t = next();
            auto parsed = Platform::ParseValueType(t);
            if (!parsed)
                throw UsageError{"unknown type: " + t};
            o.type = *parsed;
        } else if (a == "-d" || a == "--data")
            o.data = next();
        else if (a == "-f" || a == "--file")
            o.file = next();
        else if (a == "-s" || a == "--separator")
            o.separator = next();
        else if (a == "--secret")
            o.secret = true;
        else if (a == "--raw")
            o.raw = true;
        else if (a == "--tree")
            o.tree = true;
        else if (a.size() > 1 && a[0] == '-' && a != "-")
            throw UsageError{"unknown option: " + a};
        else
            positional.push_back(a);
    }
    // Options may sit anywhere among the positionals. The first positional is the command, an
    // optional second is the value name, and a third is an error.
    if (positional.empty())
        throw UsageError{"missing command"};
    o.command = positional[0];
    if (positional.size() > 2)
        throw UsageError{"too many arguments"};
    if (positional.size() == 2)
        o.name = positional[1];
    return o;
}

// Text comes from -f, which reads a file or standard input for "-", or else from -d, where a
// missing -d counts as empty text. File data longer than kMaxValueSize is refused before any
// parsing.
bool EncodeData(const Options& o, std::string& bytes, std::ostream& err)
{
    std::string text;
    if (o.file) {
        if (*o.file == "-") {
            text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        } else {
            std::ifstream in(*o.file, std::ios::binary);
            if (!in) {
                err << "velmora-reg: cannot read " << *o.file << "\n";
                return false;
            }
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (text.size() > Platform::kMaxValueSize) {
            err << "velmora-reg: data too large\n";
            return false;
        }
        // Data from a file is taken as the bytes to store, whatever the type.
        if (o.type == ValueType::Sz || o.type == ValueType::Binary || o.type == ValueType::MultiSz) {
            bytes = text;
            return true;
        }
    } else {
        // Empty text fails for DWORD and QWORD, gives no bytes for BINARY and gives a lone NUL for
        // MULTI_SZ.
        text = o.data.value_or("");
    }
    // File data for DWORD or QWORD reaches this point as text and is parsed just like -d.
    uint64_t n = 0;
    switch (o.type) {
    case ValueType::Dword:
        // The range -2147483648..4294967295 admits both signed and unsigned spellings. The four
        // low bytes are written least significant first, so 5 gives 05 00 00 00.
        if (!ParseNumber(text, INT32_MIN, UINT32_MAX, n)) {
            err << "velmora-reg: not a DWORD: " << text << "\n";
            return false;
        }
        bytes.clear();
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        return true;
    case ValueType::Qword:
        // Same scheme with eight bytes: 258 gives 02 01 followed by six zeros.
        if (!ParseNumber(text, static_cast<long double>(INT64_MIN), static_cast<long double>(UINT64_MAX), n)) {
            err << "velmora-reg: not a QWORD: " << text << "\n";
            return false;
        }
        bytes.clear();
        for (int i = 0; i < 8; ++i)
            bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        return true;
    case ValueType::Binary:
        if (!ParseHex(text, bytes)) {
            err << "velmora-reg: BINARY data is hexadecimal byte pairs: " << text << "\n";
            return false;
        }
        return true;
    case ValueType::MultiSz: {
        bytes.clear();
        // The literal two characters \0 separate items unless another separator is given.
        const std::string& splitOn = o.separator;
        // An empty separator is refused because find would match it at every position and the
        // split below would never advance.
        if (splitOn.empty()) {
            err << "velmora-reg: empty separator\n";
            return false;
        }
        size_t start = 0;
        if (!text.empty()) {
            for (;;) {
                // Splitting "a\0bc" on the default separator gives a and bc, stored as a NUL bc
                // NUL plus the closing NUL. Empty text stores only the closing NUL, a list with no
                // items.
                size_t end = text.find(splitOn, start);
                std::string item = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
                bytes += item;
                bytes.push_back('\0');
                if (end == std::string::npos)
                    break;
                start = end + splitOn.size();
            }
        }
        bytes.push_back('\0');
        return true;
    }
    // Any other type, SZ among them, stores the text unchanged.
    default:
        bytes = text;
        return true;
    }
}

// Without a name this prints a header line, each value with its type name and formatted data, and
// then one line per subkey. With a name and --raw it writes only the bytes, so the output can be
// piped as they are.
int Query(const Options& o, std::ostream& out, std::ostream& err)
{
    auto key = SettingsKey::Open(o.hive, o.key, o.root);
    if (!key) {
        err << "velmora-reg: no such key: " << HiveName(o.hive) << "\\" << o.key << "\n";
        return 1;
    }
    if (o.name) {
        auto v = key->Query(*o.name);
        if (!v) {
            err << "velmora-reg: no such value: " << *o.name << "\n";
            return 1;
        }
        if (o.raw) {
            out.write(v->data.data(), static_cast<std::streamsize>(v->data.size()));
            return 0;
        }
        out << HiveName(o.hive) << "\\" << o.key << "\n";
        out << "    " << *o.name << "    " << Platform::ValueTypeName(v->type) << "    " << FormatValue(*v) << "\n";
        return 0;
    }
    out << HiveName(o.hive) << "\\" << o.key << "\n";
    for (const auto& name : key->ValueNames()) {
        if (auto v = key->Query(name))
            out << "    " << name << "    " << Platform::ValueTypeName(v->type) << "    " << FormatValue(*v) << "\n";
    }
    for (const auto& sub : key->SubKeys())
        out << HiveName(o.hive) << "\\" << o.key << "\\" << sub << "\n";
    return 0;
}

int Add(const Options& o, std::ostream& err)
{
    if (!o.name)
        throw UsageError{"add needs a value name"};
    std::string bytes;
    // Encoding happens before Create, so bad data leaves no new key behind.
    if (!EncodeData(o, bytes, err))
        return 1;
    auto key = SettingsKey::Create(o.hive, o.key, o.root);
    if (!key) {
        err << "velmora-reg: cannot create key: " << HiveName(o.hive) << "\\" << o.key << "\n";
        return 1;
    }
    // The service's secret values stay private whoever writes them.
    bool serviceKey = o.hive == Hive::LocalMachine &&
                      Platform::KeyFolder(o.hive, o.key, o.root) ==
                          Platform::KeyFolder(Hive::LocalMachine, Config::kServiceKey, o.root);
    bool secret = o.secret || (serviceKey && Config::IsSecretValue(*o.name));
    // secret applies when --secret was given or when a name judged secret by Config::IsSecretValue
    // is written to the service key; the tests expect such value files with mode 0600.
    if (!key->Set(*o.name, o.type, bytes, secret)) {
        err << "velmora-reg: cannot write " << *o.name << "\n";
        return 1;
    }
    return 0;
}

int Delete(const Options& o, std::ostream& err)
{
    // --tree removes the key itself with DeleteKey and refuses a value name. A failed delete is
    // reported as a missing key with code 1.
    if (o.tree) {
        if (o.name)
            throw UsageError{"--tree deletes the whole key; give no value name"};
        if (!Platform::DeleteKey(o.hive, o.key, o.root)) {
            err << "velmora-reg: no such key: " << HiveName(o.hive) << "\\" << o.key << "\n";
            return 1;
        }
        return 0;
    }
    if (!o.name)
        throw UsageError{"delete needs a value name (or --tree)"};
    // A missing key and a missing value give the same message and code 1, so deleting the same
    // value twice fails the second time.
    auto key = SettingsKey::Open(o.hive, o.key, o.root);
    if (!key || !key->Delete(*o.name)) {
        err << "velmora-reg: no such value: " << *o.name << "\n";
        return 1;
    }
    return 0;
}

} // namespace

const char* RegToolUsage()
{
    return "usage: velmora-reg [--root DIR] query  [-u] [-k KEY] [NAME] [--raw]\n"
           "       velmora-reg [--root DIR] add    [-u] [-k KEY] NAME [-t TYPE] [-d DATA | -f FILE]\n"
           "                                       [-s SEP] [--secret]\n"
           "       velmora-reg [--root DIR] delete [-u] [-k KEY] NAME | --tree\n"
           "TYPE: DWORD, QWORD, SZ (default), MULTI_SZ, BINARY (REG_ prefix optional)\n"
           "KEY defaults to \"Software\\Velmora Team\\Velmora\" in HKLM; -u uses HKCU.\n";
}

int RunRegTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    try {
        Options o = Parse(args);
        if (o.command == "query")
            return Query(o, out, err);
        if (o.command == "add")
            return Add(o, err);
        if (o.command == "delete")
            return Delete(o, err);
        // An unknown command word takes the same UsageError path as parse errors and so exits with
        // 2.
        throw UsageError{"unknown command: " + o.command};
    } catch (const UsageError& e) {
        if (!e.text.empty())
            err << "velmora-reg: " << e.text << "\n";
        err << RegToolUsage();
        // 0 only for help and 2 for every other usage error, while the command functions return 1
        // when the data or the store fails.
        return e.text.empty() ? 0 : 2;
    }
}

} // namespace tarnwick::Tools
