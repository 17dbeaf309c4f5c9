/*
 * Decodes frame payloads into Json::Value through three stateless converters and picks one by the
 * frame's format byte. GetConverter hands out references to function-local statics, so every
 * caller shares one instance per format for the program's lifetime. Each parse gives the bytes to
 * a decoder that fills a value and an error text; on failure it logs that text and returns null.
 */
#include "common/JSON/Converter.h"

#include <string>

#include "common/Core/Logging.h"
#include "common/JSON/Cbor.h"

namespace tarnwick::JSON {

Json::Value JsonConverter::parse(const void* data, size_t length) const
{
    Json::Value value;
    std::string error;
    if (JsonDecode(data, length, value, error))
        return value;
    LOG_AS("JsonConverter::parse", Core::Logging::kError, "JsonDecoder failed: %s", error.c_str());
    return Json::Value();
}

Json::Value CborConverter::parse(const void* data, size_t length) const
{
    Json::Value value;
    std::string error;
    if (CborDecode(data, length, value, error))
        return value;
    LOG_AS("CborConverter::parse", Core::Logging::kError, "CborDecoder failed: %s", error.c_str());
    return Json::Value();
}

Json::Value ZborConverter::parse(const void* data, size_t length) const
{
    Json::Value value;
    std::string error;
    if (ZlibInflate(data, length, value, error))
        return value;
    LOG_AS("ZborConverter::parse", Core::Logging::kError, "ZborDecoder failed: %s", error.c_str());
    return Json::Value();
}

const BaseConverter& GetConverter(uint8_t format)
{
    static const JsonConverter json;
    static const CborConverter cbor;
    static const ZborConverter zbor;
    // Only 3 and 4 are special: format 4 goes to zbor, while 0, 1, 2 or 5 all fall through to JSON
    // text.
    switch (format) {
    case 3:
        return cbor;
    case 4:
        return zbor;
    default:
        return json;
    }
}

} // namespace tarnwick::JSON
