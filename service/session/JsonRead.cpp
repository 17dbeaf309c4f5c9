/*
 * Reads jsoncpp values without throwing: Get and Has look a member up only when the value is an
 * object, and otherwise answer with a shared static null or false. Text, Bool, Int and UInt switch
 * on the stored type and clamp or default instead of failing, with LeadingDecimal turning text
 * into numbers. Compact writes through one builder configured on first use, and Object parses
 * stored text, falling back to an empty object.
 */
#include "service/session/JsonRead.h"

#include <cstring>
#include <json/reader.h>
#include <json/writer.h>
#include <memory>

namespace tarnwick::JsonRead {

namespace {

// Leading optionally signed decimal value of a text; 0 when there is none.
int64_t LeadingDecimal(const std::string& s, bool allowSign)
{
    // Skips leading blanks and tabs only; e.g. "  -42abc" gives -42 and "abc" gives 0.
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    if (allowSign && i < s.size() && (s[i] == '-' || s[i] == '+')) {
        negative = s[i] == '-';
        ++i;
    }
    uint64_t value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Stops before value*10+9 could pass UINT64_MAX, so further digits are ignored rather than
        // wrapped.
        if (value > (UINT64_MAX - 9) / 10) {
            break; // saturate instead of wrapping
        }
        value = value * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    // Clamping to INT64_MAX keeps the negation defined; a huge negative text gives -INT64_MAX, not
    // INT64_MIN.
    if (value > static_cast<uint64_t>(INT64_MAX)) value = static_cast<uint64_t>(INT64_MAX);
    return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

} // namespace

const Json::Value& Get(const Json::Value& v, const char* name)
{
    // Static so the returned reference stays valid after the call; every caller shares it.
    static const Json::Value null;
    if (!v.isObject()) {
        return null;
    }
    const Json::Value* member = v.find(name, name + std::strlen(name));
    return member ? *member : null;
}

const Json::Value& Get(const Json::Value& v, const std::string& name)
{
    static const Json::Value null;
    if (!v.isObject()) {
        return null;
    }
    // Bounds taken from size() keep a name with embedded NUL bytes whole, unlike the const char*
    // overload.
    const Json::Value* member = v.find(name.data(), name.data() + name.size());
    return member ? *member : null;
}

bool Has(const Json::Value& v, const char* name)
{
    return v.isObject() && v.find(name, name + std::strlen(name)) != nullptr;
}

std::string Text(const Json::Value& v)
{
    switch (v.type()) {
    case Json::nullValue: return {};
    case Json::stringValue: return v.asString();
    case Json::booleanValue: return v.asBool() ? "true" : "false";
    case Json::intValue: return std::to_string(v.asLargestInt());
    case Json::uintValue: return std::to_string(v.asLargestUInt());
    case Json::realValue: return v.asString();
    default: return Compact(v);
    }
}

bool Bool(const Json::Value& v)
{
    switch (v.type()) {
    case Json::booleanValue: return v.asBool();
    case Json::intValue: return v.asLargestInt() != 0;
    case Json::uintValue: return v.asLargestUInt() != 0;
    case Json::realValue: return v.asDouble() != 0.0;
    default: return false;
    }
}

int64_t Int(const Json::Value& v)
{
    switch (v.type()) {
    case Json::booleanValue: return v.asBool() ? 1 : 0;
    case Json::intValue: return v.asLargestInt();
    case Json::uintValue:
        return v.asLargestUInt() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                     : static_cast<int64_t>(v.asLargestUInt());
    case Json::realValue: {
        const double d = v.asDouble();
        // NaN is the only double unequal to itself; it reads as 0.
        if (!(d == d)) return 0;
        // 9.2e18 sits just below INT64_MAX, so the cast below is always in range; e.g. 9.21e18
        // already saturates.
        if (d >= 9.2e18) return INT64_MAX;
        if (d <= -9.2e18) return INT64_MIN;
        return static_cast<int64_t>(d);
    }
    case Json::stringValue: return LeadingDecimal(v.asString(), true);
    default: return 0;
    }
}

uint64_t UInt(const Json::Value& v)
{
    switch (v.type()) {
    case Json::uintValue: return v.asLargestUInt();
    case Json::stringValue: {
        // Signs are not accepted here, so "-5" stops at the '-' and reads as 0.
        const int64_t n = LeadingDecimal(v.asString(), false);
        return n < 0 ? 0 : static_cast<uint64_t>(n);
    }
    default: {
        const int64_t n = Int(v);
        return static_cast<uint64_t>(n);
    }
    }
}

std::string Compact(const Json::Value& v)
{
    // Built once on first call; "emitUTF8" writes non-ASCII characters as they are instead of
    // escaping them.
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["emitUTF8"] = true;
        b["enableYAMLCompatibility"] = false;
        b["dropNullPlaceholders"] = false;
        return b;
    }();
    return Json::writeString(builder, v);
}

Json::Value Object(const std::string& text)
{
    // Empty stored text is a normal empty object, not a parse error.
    if (text.empty()) {
        return Json::Value(Json::objectValue);
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = 256; // stored text is ours, but never recurse without bound
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    // A well-formed array or scalar also gives an empty object, so callers can always index the
    // result as an object.
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors) || !value.isObject()) {
        return Json::Value(Json::objectValue);
    }
    return value;
}

} // namespace tarnwick::JsonRead
