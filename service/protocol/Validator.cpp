/*
 * Carries out the checks declared in Validator.h. AsInteger turns any JSON number into one integer
 * form, so that Int and IntEnum can compare it against 32-bit bounds. VFormat turns printf-style
 * arguments into the recorded text, and MetaCheck checks the "cmd", "tag" and "err" strings of the
 * whole message. Every Check writes through the shared Context and returns Context::Ok(), which is
 * true only while the whole validation has recorded nothing, not merely this check. CollectErrors
 * opens the scope named after the command and runs each schema member in order.
 */
#include "service/protocol/Validator.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace tarnwick::protocolv3::validate {

namespace {

// The numeric value of Json::ValueType; it is the number shown in every "wrong type" text.
int TypeCode(const Json::Value& value)
{
    return static_cast<int>(value.type());
}

// An integer as the message carries it, up to 64 bits of either sign.
struct Integer {
    bool positiveHuge = false; // above INT64_MAX; then big holds it
    int64_t value = 0;
    uint64_t big = 0;

    // A value held in big is above INT64_MAX, so it never counts as 32-bit.
    bool FitsInt32() const
    {
        return !positiveHuge && value >= std::numeric_limits<int32_t>::min() &&
               value <= std::numeric_limits<int32_t>::max();
    }
    // Prints whichever field holds the number; 32 bytes hold any 64-bit value with its sign.
    std::string Text() const
    {
        char buf[32];
        if (positiveHuge)
            std::snprintf(buf, sizeof(buf), "%" PRIu64, big);
        else
            std::snprintf(buf, sizeof(buf), "%" PRId64, value);
        return buf;
    }
};

// A JSON integer, or a real without fractional part in [-2^63, 2^64).
std::optional<Integer> AsInteger(const Json::Value& v)
{
    Integer n;
    switch (v.type()) {
    case Json::intValue:
        n.value = v.asInt64();
        return n;
    case Json::uintValue: {
        uint64_t u = v.asUInt64();
        // Unsigned values up to INT64_MAX go to value; 18446744073709551615, for example, goes to
        // big.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            n.positiveHuge = true;
            n.big = u;
        } else {
            n.value = static_cast<int64_t>(u);
        }
        return n;
    }
    case Json::realValue: {
        double d = v.asDouble();
        constexpr double kTwo63 = 9223372036854775808.0;
        constexpr double kTwo64 = 18446744073709551616.0;
        // 3.0 becomes 3, while 1.5 (fractional) and 1e20 (at or above 2^64) are refused.
        if (!(d >= -kTwo63 && d < kTwo64) || std::trunc(d) != d) // also refuses NaN
            return std::nullopt;
        // 2^63 itself is outside int64_t, so it and larger values are cast to uint64_t and kept in
        // big.
        if (d >= kTwo63) {
            n.positiveHuge = true;
            n.big = static_cast<uint64_t>(d);
        } else {
            n.value = static_cast<int64_t>(d);
        }
        return n;
    }
    default:
        return std::nullopt;
    }
}

std::string VFormat(const char* format, va_list args)
{
    // vsnprintf consumes the va_list, so the first, measuring call works on a copy and args stays
    // usable for the second call.
    va_list copy;
    va_copy(copy, args);
    char small[256];
    int n = std::vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    // A formatting failure yields an empty text, which Record still stores after the scope.
    if (n < 0)
        return std::string();
    // n excludes the terminator, so texts of up to 255 characters finish in one call and a
    // 256-character text needs the second pass.
    if (static_cast<size_t>(n) < sizeof(small))
        return std::string(small, static_cast<size_t>(n));
    // Room for n characters plus the terminator that vsnprintf writes; resize then drops the
    // terminator.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

// The meta check of a key of the whole message; the text when it passes.
std::optional<std::string> MetaCheck(const Json::Value& message, const char* key, Context& context)
{
    // A message that is not an object has no members at all.
    const Json::Value* value = message.isObject() ? message.find(key, key + std::char_traits<char>::length(key)) : nullptr;
    // Each failure records one text and yields no value, so callers only ever compare a present,
    // non-empty string.
    if (!value) {
        context.AddError("missing meta <%s>", key);
        return std::nullopt;
    }
    if (!value->isString()) {
        context.AddError("%s has wrong type: %d", key, TypeCode(*value));
        return std::nullopt;
    }
    std::string text = value->asString();
    if (text.empty()) {
        context.AddError("%s is empty", key);
        return std::nullopt;
    }
    return text;
}

} // namespace

// Formats like printf and records the result under the current scope.
void Context::AddError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string message = VFormat(format, args);
    va_end(args);
    Record(message);
}

// Saves the scope by value so the destructor can restore it, which means nested Child objects must
// end in reverse order. Inside "/hello", Child(context, "inner") gives "/hello/inner".
Context::Child::Child(Context& context, const std::string& segment) : context(context), saved(context.scope)
{
    context.scope = Scope(saved, segment);
}

Context::Child::~Child()
{
    context.scope = saved;
}

// A non-string and, unless allowEmpty, an empty string each record a text; at most one of them is
// recorded.
bool String::Check(const std::string& name, const Json::Value& value, Context& context) const
{
    if (!value.isString())
        context.AddError("%s has wrong type: %d", name.c_str(), TypeCode(value));
    else if (!allowEmpty && value.asString().empty())
        context.AddError("%s is empty", name.c_str());
    return context.Ok();
}

bool Int::Check(const std::string& name, const Json::Value& value, Context& context) const
{
    // With no bounds, 5000000000 records "maxValue violation: 5000000000 > 2147483647", and
    // -5000000000 records the minValue text against -2147483648.
    std::optional<Integer> n = AsInteger(value);
    if (!n) {
        context.AddError("%s has wrong type: %d", name.c_str(), TypeCode(value));
        return context.Ok();
    }
    // The minimum is tested first and the maximum only in the else branch, so at most one
    // violation is recorded.
    if (n->FitsInt32()) {
        int32_t v = static_cast<int32_t>(n->value);
        if (minValue && v < *minValue)
            context.AddError("%s minValue violation: %d < %d", name.c_str(), v, *minValue);
        else if (maxValue && v > *maxValue)
            context.AddError("%s maxValue violation: %d > %d", name.c_str(), v, *maxValue);
        return context.Ok();
    }
    // Beyond 32 bits the value is never cut down to fit: the 32-bit range
    // bounds it where the schema sets no bound of its own.
    if (!n->positiveHuge && n->value < 0)
        context.AddError("%s minValue violation: %s < %d", name.c_str(), n->Text().c_str(),
                         minValue.value_or(std::numeric_limits<int32_t>::min()));
    else
        context.AddError("%s maxValue violation: %s > %d", name.c_str(), n->Text().c_str(),
                         maxValue.value_or(std::numeric_limits<int32_t>::max()));
    return context.Ok();
}

bool Bool::Check(const std::string& name, const Json::Value& value, Context& context) const
{
    if (!value.isBool())
        context.AddError("%s has wrong type: %d", name.c_str(), TypeCode(value));
    return context.Ok();
}

// The match is exact and case-sensitive, a linear search of the allowed list.
bool StringEnum::Check(const std::string& name, const Json::Value& value, Context& context) const
{
    if (!value.isString()) {
        context.AddError("%s has wrong type: %d", name.c_str(), TypeCode(value));
        return context.Ok();
    }
    std::string text = value.asString();
    if (std::find(allowed.begin(), allowed.end(), text) == allowed.end())
        context.AddError("%s has invalid value: %s", name.c_str(), text.c_str());
    return context.Ok();
}

// Accepts the same numeric forms as Int, so 2.0 matches an allowed 2.
bool IntEnum::Check(const std::string& name, const Json::Value& value, Context& context) const
{
    std::optional<Integer> n = AsInteger(value);
    if (!n) {
        context.AddError("%s has wrong type: %d", name.c_str(), TypeCode(value));
        return context.Ok();
    }
    // A value beyond 32 bits is none of the allowed ones, whatever its low bits.
    if (!n->FitsInt32()) {
        context.AddError("%s has invalid value: %s", name.c_str(), n->Text().c_str());
        return context.Ok();
    }
    int32_t v = static_cast<int32_t>(n->value);
    if (std::find(allowed.begin(), allowed.end(), v) == allowed.end())
        context.AddError("%s has invalid value: %d", name.c_str(), v);
    return context.Ok();
}

// A non-object, or an object with no members, ends the check before any member is looked at.
bool Object::Check(const std::string& name, const Json::Value& value, Context& context) const
{
    if (!value.isObject()) {
        context.AddError("%s has wrong type: %d", name.c_str(), TypeCode(value));
        return context.Ok();
    }
    if (value.empty()) {
        context.AddError("%s is empty object (%s)", name.c_str(), objectName.c_str());
        return context.Ok();
    }
    // Members are recorded under the object's own name, not the name it has in its parent. A
    // member of object "point" inside "/hello" is recorded under "/hello/point".
    Context::Child child(context, objectName);
    // Members run in declaration order with forceOptional false, so only a member's own optional
    // flag excuses a missing key.
    for (const auto& member : members)
        member->Check(value, context, false);
    return context.Ok();
}

// Only the first failing test among type, emptiness and size records a text. An empty array that
// is allowed to be empty but has exactSize 2 records "should be size of 2"; an exactSize of -1
// accepts any length.
bool AnyArray::Check(const std::string& name, const Json::Value& value, Context& context) const
{
    if (!value.isArray())
        context.AddError("%s has wrong type: %d", name.c_str(), TypeCode(value));
    else if (value.empty() && !allowEmpty)
        context.AddError("%s is empty", name.c_str());
    else if (exactSize != -1 && static_cast<int64_t>(value.size()) != exactSize)
        context.AddError("%s should be size of %d", name.c_str(), exactSize);
    return context.Ok();
}

bool AnyMap::Check(const std::string& name, const Json::Value& value, Context& context) const
{
    if (!value.isObject())
        context.AddError("%s has wrong type: %d", name.c_str(), TypeCode(value));
    else if (value.empty() && !allowEmpty)
        context.AddError("%s is empty", name.c_str());
    return context.Ok();
}

// Sorting fixes the order in which Map visits the keys, and so the order of its texts.
std::vector<std::string> AnyMap::SortedKeys(const Json::Value& object)
{
    std::vector<std::string> keys = object.getMemberNames();
    std::sort(keys.begin(), keys.end());
    return keys;
}

// A non-object has no members, so null is returned without calling find on it.
const Json::Value* AnyMember::Find(const Json::Value& object) const
{
    if (!object.isObject())
        return nullptr;
    return object.find(key.data(), key.data() + key.size());
}

// A missing key is reported only when neither the member nor the caller makes it optional. The
// result reflects every error recorded so far, not just this one.
bool AnyMember::Check(const Json::Value& object, Context& context, bool forceOptional) const
{
    if (!Find(object) && !optional && !forceOptional)
        context.AddError("%s is missing (key '%s')", displayName.c_str(), key.c_str());
    return context.Ok();
}

// MetaCheck reports a missing or mistyped cmd; only a present, non-empty text is compared with the
// schema's name.
bool Command::Check(const Json::Value& message, Context& context) const
{
    std::optional<std::string> text = MetaCheck(message, "cmd", context);
    if (text && *text != name)
        context.AddError("wrong command %s", text->c_str());
    return context.Ok();
}

// Requires a non-empty string "tag", whatever its value.
bool Tag::Check(const Json::Value& message, Context& context) const
{
    return MetaCheck(message, "tag", context).has_value();
}

// An overlap is refused when the schema is built, so Check never meets a text that is in both
// sets.
Error::Error(std::set<std::string> validSet, std::set<std::string> invalidSet)
    : valid(std::move(validSet)), invalid(std::move(invalidSet))
{
    for (const std::string& text : valid)
        if (invalid.count(text))
            throw std::invalid_argument("valid and invalid sets overlap");
}

bool Error::Check(const Json::Value& message, Context& context) const
{
    std::optional<std::string> text = MetaCheck(message, "err", context);
    if (!text)
        return context.Ok();
    // An empty set imposes nothing. With a non-empty valid set, a text outside it stops here, so
    // the invalid set is consulted only for texts that passed.
    if (!valid.empty() && !valid.count(*text)) {
        context.AddError("error is not in valid set: %s", text->c_str());
        return context.Ok();
    }
    if (!invalid.empty() && invalid.count(*text))
        context.AddError("error is in invalid set: %s", text->c_str());
    return context.Ok();
}

// Every schema therefore checks "cmd" and then "tag" before anything that Add appends.
Schema::Schema(std::string name) : command(std::move(name))
{
    members.push_back(std::make_shared<Command>(command));
    members.push_back(std::make_shared<Tag>());
}

std::vector<std::string> CollectErrors(const Json::Value& message, const Schema& schema)
{
    Context context;
    {
        // The scope lasts for the whole run, so every text starts with "/" and the command name,
        // e.g. "/hello: missing meta <tag>".
        Context::Child child(context, schema.Name());
        // Json::Value::empty() is true for null and for an object or array without members.
        if (message.empty()) {
            context.Record("empty object");
        } else {
            // Every member runs even after a failure, so one message can yield several texts: a
            // failing meta key or a missing member records regardless. A present member's type is
            // checked only while nothing has been recorded yet.
            for (const auto& member : schema.Members())
                member->Check(message, context);
        }
    }
    return context.Errors();
}

} // namespace tarnwick::protocolv3::validate
