#pragma once
// The protocol v3 messages that the service checks: the central server's
// "hello" and "goodbye". Findings are logged; the message is handled anyway.
#include "service/protocol/Validator.h"

namespace tarnwick::protocolv3 {

const validate::Schema& HelloSchema();
const validate::Schema& GoodbyeSchema();

// Logs every finding of the message against the schema at the error level;
// true when there was at least one.
bool has_errors(const Json::Value& message, const validate::Schema& schema);

} // namespace tarnwick::protocolv3
