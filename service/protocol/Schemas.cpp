/*
 * Builds the two message schemas once, on first use, and checks a decoded message against one of
 * them, logging each finding. Each schema gets "cmd" and "tag" from the Schema constructor. Hello
 * adds "proto", which must equal 3, and "ping", any 32-bit integer; goodbye adds a non-empty
 * "reason".
 */
#include "service/protocol/Schemas.h"

#include "common/Core/Logging.h"

namespace tarnwick::protocolv3 {

namespace {

validate::Schema BuildHello()
{
    validate::Schema schema("hello");
    // Int(3, 3) sets both bounds to 3, so a proto of 4 is recorded as "/hello: protocol maxValue
    // violation: 4 > 3".
    schema.Add(validate::Int(3, 3), "protocol", "proto");
    schema.Add(validate::Int(), "ping", "ping");
    return schema;
}

validate::Schema BuildGoodbye()
{
    validate::Schema schema("goodbye");
    schema.Add(validate::String(false), "reason", "reason");
    return schema;
}

// Built while the program starts, read-only afterwards.
[[maybe_unused]] const validate::Schema& g_hello = HelloSchema();
[[maybe_unused]] const validate::Schema& g_goodbye = GoodbyeSchema();

} // namespace

const validate::Schema& HelloSchema()
{
    static const validate::Schema schema = BuildHello();
    return schema;
}

const validate::Schema& GoodbyeSchema()
{
    static const validate::Schema schema = BuildGoodbye();
    return schema;
}

bool has_errors(const Json::Value& message, const validate::Schema& schema)
{
    std::vector<std::string> errors = validate::CollectErrors(message, schema);
    for (const std::string& text : errors)
        LOG_AS("`anonymous-namespace'::has_errors", Core::Logging::kError, "***: %s", text.c_str());
    return !errors.empty();
}

} // namespace tarnwick::protocolv3
