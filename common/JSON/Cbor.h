#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

namespace tarnwick::JSON {

// Bounds on what a peer can make the decoders build. Real messages stay far
// below them; past them the decode fails instead of recursing or allocating on.
constexpr unsigned kMaxCborDepth = 512;
constexpr size_t kMaxCborItems = size_t(1) << 21;
constexpr size_t kMaxInflatedSize = size_t(64) << 20;

// Appends the value's CBOR encoding to out. Never fails.
void CborEncode(const Json::Value& value, std::vector<uint8_t>& out);

// A text member to set while encoding.
struct TextMember {
    std::string_view key;
    std::string_view value;
};

// Appends the encoding of a copy of `object` (an empty object when it is not
// one) with the given text members set, replacing members of the same names,
// without making the copy. Keys of `set` must differ from one another.
void CborEncodeWith(const Json::Value& object, std::initializer_list<TextMember> set, std::vector<uint8_t>& out);

// Decodes exactly one item spanning the whole input. On failure error holds
// the reason and value is unspecified.
bool CborDecode(const void* data, size_t length, Json::Value& value, std::string& error);

// Inflates a zlib stream and decodes the result as CBOR.
bool ZlibInflate(const void* data, size_t length, Json::Value& value, std::string& error);

// Parses JSON text.
bool JsonDecode(const void* data, size_t length, Json::Value& value, std::string& error);

} // namespace tarnwick::JSON
