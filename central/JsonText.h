#pragma once
#include <string>

#include <json/value.h>

namespace tarnwick::Central {

// Compact JSON text (no blanks), as stored, answered and sent over the admin socket.
std::string CompactText(const Json::Value& v);
// Parses JSON text; false when it is not JSON.
bool ParseText(const std::string& text, Json::Value& out);

} // namespace tarnwick::Central
