/*
 * Test helpers for codec checks: Hex and ToHex convert between hex text and bytes, SameValue
 * compares two jsoncpp values by meaning, and ValueGen draws random values of every kind from a
 * seeded mt19937, so a failing seed can be replayed. Any recurses through arrays and objects and
 * takes its scalars from Int, Real and Text. All of them draw from the one rng, so the order of
 * calls fixes the output.
 */
#pragma once
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <json/value.h>

namespace velmora_test {

inline std::vector<uint8_t> Hex(const std::string& text)
{
    // Every character other than a hex digit is skipped, so spaces and separators are allowed and
    // "ab cd" gives {0xAB, 0xCD}; a lone last digit is dropped, so "abc" gives only {0xAB}.
    std::vector<uint8_t> out;
    int nibbles = 0;
    uint8_t byte = 0;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        byte = static_cast<uint8_t>((byte << 4) | v);
        if (++nibbles == 2) {
            out.push_back(byte);
            nibbles = 0;
            byte = 0;
        }
    }
    return out;
}

inline std::string ToHex(const std::vector<uint8_t>& bytes)
{
    // Upper-case digits with bytes separated by one space: {0x0A, 0xFF} gives "0A FF", and an
    // empty vector gives "".
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

// Equality of meaning: integers compare by value whatever their jsoncpp kind,
// everything else by type and content.
inline bool SameValue(const Json::Value& a, const Json::Value& b)
{
    const bool aInt = a.type() == Json::intValue || a.type() == Json::uintValue;
    const bool bInt = b.type() == Json::intValue || b.type() == Json::uintValue;
    if (aInt || bInt) {
        if (!(aInt && bInt))
            return false;
        // Only an intValue can be negative. A negative int never matches a uintValue, and
        // non-negative values of either kind compare as unsigned 64-bit numbers, so Int(5) equals
        // UInt(5).
        const bool aNeg = a.type() == Json::intValue && a.asInt64() < 0;
        const bool bNeg = b.type() == Json::intValue && b.asInt64() < 0;
        if (aNeg != bNeg)
            return false;
        return aNeg ? a.asInt64() == b.asInt64() : a.asUInt64() == b.asUInt64();
    }
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case Json::realValue:
        // NaN counts as equal to NaN so that NaN round trips pass; 0.0 and -0.0 are equal through
        // ==.
        return a.asDouble() == b.asDouble() || (std::isnan(a.asDouble()) && std::isnan(b.asDouble()));
    case Json::arrayValue:
        if (a.size() != b.size())
            return false;
        for (Json::ArrayIndex i = 0; i < a.size(); ++i)
            if (!SameValue(a[i], b[i]))
                return false;
        return true;
    case Json::objectValue: {
        if (a.size() != b.size())
            return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const char* end = nullptr;
            // The name is taken with its end pointer and looked up by range, so member names that
            // hold NUL bytes still match.
            const char* begin = it.memberName(&end);
            const Json::Value* other = b.find(begin, end);
            if (!other || !SameValue(*it, *other))
                return false;
        }
        return true;
    }
    default:
        // Null, bool and string values fall through to jsoncpp's own equality.
        return a == b;
    }
}

// Random values of every kind the codec carries. Strings are valid UTF-8 so
// that other implementations accept them; reals are finite.
class ValueGen {
public:
    explicit ValueGen(uint32_t seed) : rng(seed) {}

    Json::Value Any(int depth = 0)
    {
        // Below depth 4, all nine kinds are possible, and kind 8 gives an object through default.
        // From depth 4 on, only kinds 0 to 6 come up, which are all scalars, so nesting stops
        // there. Kinds 5 and 6 both give strings, which makes text twice as likely as any other
        // scalar.
        int kind = Pick(depth < 4 ? 9 : 7);
        switch (kind) {
        case 0:
            return Json::Value();
        case 1:
            return Json::Value(Pick(2) == 1);
        case 2:
            // Cases 2 and 3 use the same kind of draw as a signed and as an unsigned value, so
            // both jsoncpp integer kinds are produced.
            return Json::Value(static_cast<Json::Int64>(Int()));
        case 3:
            return Json::Value(static_cast<Json::UInt64>(Int()));
        case 4:
            return Json::Value(Real());
        case 5:
        case 6:
            return Json::Value(Text());
        case 7: {
            Json::Value a(Json::arrayValue);
            int n = Pick(6);
            for (int i = 0; i < n; ++i)
                a.append(Any(depth + 1));
            return a;
        }
        default: {
            Json::Value o(Json::objectValue);
            int n = Pick(6);
            // Keys are random, so a repeated key overwrites its earlier member and the object can
            // end up with fewer than n members.
            for (int i = 0; i < n; ++i)
                o[Text()] = Any(depth + 1);
            return o;
        }
        }
    }

    // n must be positive; the result lies in 0 to n-1.
    int Pick(int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); }

    // Integers spread over every head size, with the 64-bit edges.
    uint64_t Int()
    {
        static const uint64_t edges[] = {0, 1, 23, 24, 255, 256, 65535, 65536, 0xFFFFFFFFull,
                                         0x100000000ull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull,
                                         0xFFFFFFFFFFFFFFFFull};
        // One draw in four is one of the 13 edge values. Otherwise a width of 1 to 64 bits is
        // picked and a 64-bit draw is masked to it, so bits = 8 keeps the value below 256.
        if (Pick(4) == 0)
            return edges[Pick(sizeof edges / sizeof edges[0])];
        int bits = 1 + Pick(64);
        uint64_t v = (static_cast<uint64_t>(rng()) << 32) | rng();
        return bits == 64 ? v : v & ((uint64_t(1) << bits) - 1);
    }

    double Real()
    {
        static const double edges[] = {0.0, -0.0, 1.0, 1.5, -2.25, 1e-308, 1.7976931348623157e308, 4.9e-324};
        // One draw in three is an edge value, including the largest finite double and subnormals;
        // the rest fall evenly between -1e12 and 1e12.
        if (Pick(3) == 0)
            return edges[Pick(sizeof edges / sizeof edges[0])];
        std::uniform_real_distribution<double> d(-1e12, 1e12);
        return d(rng);
    }

    std::string Text()
    {
        std::string s;
        // One string in five may be up to 299 characters long and the rest up to 11; n counts
        // characters, not bytes.
        int n = Pick(5) == 0 ? Pick(300) : Pick(12);
        for (int i = 0; i < n; ++i) {
            // Cases 0 to 2 leave their bytes in pending, which is appended after the switch; the
            // control and letter cases append their byte directly and continue past that step.
            switch (Pick(8)) {
            case 0: // two-byte character
                Utf8(0x80 + Pick(0x780));
                break;
            case 1: // three-byte, outside the surrogates
                Utf8(0xE000 + Pick(0x2000));
                break;
            case 2: // four-byte
                Utf8(0x10000 + Pick(0x1000));
                break;
            case 3:
                s_append(s, static_cast<char>(Pick(32))); // control bytes, NUL included
                continue;
            default:
                s_append(s, static_cast<char>('a' + Pick(26)));
                continue;
            }
            s += pending;
        }
        return s;
    }

    // Public so that a test can draw from the same sequence directly.
    std::mt19937 rng;

private:
    static void s_append(std::string& s, char c) { s.push_back(c); }
    // Encodes cp as UTF-8 into pending, replacing what was there; for 0xE9 that gives 0xC3 0xA9.
    // Callers keep cp outside the surrogate range.
    void Utf8(uint32_t cp)
    {
        pending.clear();
        if (cp < 0x800) {
            pending += static_cast<char>(0xC0 | (cp >> 6));
            pending += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            pending += static_cast<char>(0xE0 | (cp >> 12));
            pending += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            pending += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            pending += static_cast<char>(0xF0 | (cp >> 18));
            pending += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            pending += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            pending += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    std::string pending;
};

} // namespace velmora_test
