#pragma once
#include <cstdint>
#include <string>

#include <json/value.h>

// Lenient reads of received and stored JSON: they never throw. An absent
// member reads as "", 0 or false; numbers and booleans read as text give their
// printed form; text read as a number gives its leading decimal value.
namespace tarnwick::JsonRead {

// A member of an object; null for a missing member and for a value that is
// not an object (jsoncpp's own operator[] throws on arrays and scalars).
const Json::Value& Get(const Json::Value& v, const char* name);
const Json::Value& Get(const Json::Value& v, const std::string& name);
bool Has(const Json::Value& v, const char* name);

std::string Text(const Json::Value& v);
bool Bool(const Json::Value& v);
int64_t Int(const Json::Value& v);
uint64_t UInt(const Json::Value& v);
// Compact JSON text: no blanks, members in key order, no final line feed.
std::string Compact(const Json::Value& v);
// A JSON object parsed from text; anything else (or bad text) is an empty object.
Json::Value Object(const std::string& text);

} // namespace tarnwick::JsonRead
