#pragma once
#include <cstddef>
#include <cstdint>

#include <json/value.h>

namespace tarnwick::JSON {

// Turns a frame payload into a value; one singleton per payload format.
class BaseConverter {
public:
    virtual ~BaseConverter() = default;
    // Null on failure (the reason is logged).
    virtual Json::Value parse(const void* data, size_t length) const = 0;
};

class JsonConverter : public BaseConverter {
public:
    Json::Value parse(const void* data, size_t length) const override;
};

class CborConverter : public BaseConverter {
public:
    Json::Value parse(const void* data, size_t length) const override;
};

// CBOR inside a zlib stream.
class ZborConverter : public BaseConverter {
public:
    Json::Value parse(const void* data, size_t length) const override;
};

// Format byte 3 is CBOR, 4 zlib-compressed CBOR, anything else JSON text.
const BaseConverter& GetConverter(uint8_t format);

} // namespace tarnwick::JSON
