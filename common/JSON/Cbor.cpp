/*
 * Converts jsoncpp values to and from a subset of CBOR: unsigned and negative integers, text,
 * arrays, maps with text keys, false, true, null and eight-byte floats. Encode writes values
 * recursively through PutHead, which picks the shortest argument width, and CborEncodeWith merges
 * extra text members into an object's map while encoding it. Decoder walks a byte range with a
 * cursor, bounded by an item count, a nesting depth and checks of each declared length against the
 * bytes left. ZlibInflate inflates a zlib stream into a growing, bounded buffer and decodes the
 * result as CBOR; JsonDecode parses JSON text.
 */
#include "common/JSON/Cbor.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>

#include <json/reader.h>
#include <zlib.h>

namespace tarnwick::JSON {

namespace {

// CBOR major types, kept in the top three bits of an item's initial byte.
enum Major : uint8_t {
    kUnsigned = 0,
    kNegative = 1,
    kBytes = 2,
    kText = 3,
    kArray = 4,
    kMap = 5,
    kTag = 6,
    kSimple = 7,
};

// Arguments up to 23 fit in the initial byte; larger ones follow big-endian in 1, 2, 4 or 8 bytes,
// marked by additional info 24 to 27. A 500-byte text gets the head 0x79 0x01 0xF4.
void PutHead(std::vector<uint8_t>& out, uint8_t major, uint64_t arg)
{
    const uint8_t top = static_cast<uint8_t>(major << 5);
    if (arg <= 23) {
        out.push_back(static_cast<uint8_t>(top | arg));
        return;
    }
    int bytes;
    uint8_t ai;
    if (arg <= 0xFF) {
        bytes = 1;
        ai = 24;
    } else if (arg <= 0xFFFF) {
        bytes = 2;
        ai = 25;
    } else if (arg <= 0xFFFFFFFFull) {
        bytes = 4;
        ai = 26;
    } else {
        bytes = 8;
        ai = 27;
    }
    out.push_back(static_cast<uint8_t>(top | ai));
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(arg >> (8 * i)));
}

void PutText(std::vector<uint8_t>& out, const char* begin, const char* end)
{
    const size_t n = static_cast<size_t>(end - begin);
    PutHead(out, kText, n);
    // The bytes are copied as they stand, with no UTF-8 check.
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(begin), reinterpret_cast<const uint8_t*>(end));
}

void Encode(const Json::Value& v, std::vector<uint8_t>& out)
{
    switch (v.type()) {
    case Json::nullValue:
        out.push_back(0xF6);
        break;
    case Json::booleanValue:
        out.push_back(v.asBool() ? 0xF5 : 0xF4);
        break;
    case Json::intValue: {
        // A negative value is stored as -1 - i, which the complement gives without overflow: -5
        // becomes argument 4, and the lowest int64 becomes 2^63 - 1.
        const int64_t i = v.asInt64();
        if (i >= 0)
            PutHead(out, kUnsigned, static_cast<uint64_t>(i));
        else
            PutHead(out, kNegative, ~static_cast<uint64_t>(i));
        break;
    }
    case Json::uintValue:
        PutHead(out, kUnsigned, v.asUInt64());
        break;
    case Json::realValue: {
        // A double is always written as an eight-byte float, never shortened to a smaller width.
        const double d = v.asDouble();
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        out.push_back(0xFB);
        for (int i = 7; i >= 0; --i)
            out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        break;
    }
    case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        // If getString yields no range, an empty text is written.
        if (!v.getString(&begin, &end))
            begin = end = "";
        PutText(out, begin, end);
        break;
    }
    case Json::arrayValue:
        // Counts are always definite, so the decoder can check them against the bytes left before
        // reading.
        PutHead(out, kArray, v.size());
        for (const Json::Value& item : v)
            Encode(item, out);
        break;
    case Json::objectValue:
        PutHead(out, kMap, v.size());
        // jsoncpp iterates members in ascending byte order of their keys.
        for (auto it = v.begin(); it != v.end(); ++it) {
            const char* end = nullptr;
            const char* begin = it.memberName(&end);
            PutText(out, begin, end);
            Encode(*it, out);
        }
        break;
    }
}

class Decoder {
public:
    // Decodes one item from [p, end); p advances as bytes are used, and error holds the text of
    // the first failure.
    Decoder(const uint8_t* data, size_t length) : p(data), end(data + length) {}

    bool Decode(Json::Value& value)
    {
        if (!Item(value, 0))
            return false;
        // The whole input must be exactly one item.
        if (p != end)
            return Fail("extra bytes after data");
        return true;
    }

    // Always points at a string literal.
    const char* error = "";

private:
    bool Fail(const char* text)
    {
        error = text;
        return false;
    }

    size_t Left() const { return static_cast<size_t>(end - p); }

    bool Argument(uint8_t ai, uint64_t& arg)
    {
        // Additional info 24 to 27 means 1 << (ai - 24), that is 1, 2, 4 or 8, following bytes; 28
        // to 31, indefinite lengths included, are refused. Info 25 with bytes 0x01 0xF4 gives 500.
        if (ai < 24) {
            arg = ai;
            return true;
        }
        if (ai > 27)
            return Fail("unexpected additional info");
        const size_t bytes = size_t(1) << (ai - 24);
        if (Left() < bytes)
            return Fail("incomplete data");
        arg = 0;
        for (size_t i = 0; i < bytes; ++i)
            arg = (arg << 8) | *p++;
        return true;
    }

    bool Item(Json::Value& value, unsigned depth)
    {
        if (p == end)
            return Fail("incomplete data");
        // items counts every value and map key across the whole input, so even a flat array of
        // many tiny items is bounded.
        if (++items > kMaxCborItems)
            return Fail("too many items");
        const uint8_t initial = *p++;
        const uint8_t major = initial >> 5;
        const uint8_t ai = initial & 0x1F;
        uint64_t arg = 0;
        switch (major) {
        case kUnsigned:
            if (!Argument(ai, arg))
                return false;
            value = Json::Value(static_cast<Json::UInt64>(arg));
            return true;
        case kNegative:
            if (!Argument(ai, arg))
                return false;
            // -1 - arg must fit a signed 64-bit integer.
            if (arg > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return Fail("integer out of range");
            // Argument 0 gives -1; 2^63 - 1 gives the lowest int64.
            value = Json::Value(static_cast<Json::Int64>(-1 - static_cast<int64_t>(arg)));
            return true;
        case kText:
            return Text(ai, value);
        case kArray: {
            if (!Argument(ai, arg))
                return false;
            // Only arrays and maps check depth, so scalars inside the deepest allowed container
            // are still read.
            if (depth >= kMaxCborDepth)
                return Fail("nesting too deep");
            // Every element takes at least one byte: a count beyond the input is a lie.
            if (arg > Left())
                return Fail("incomplete data");
            value = Json::Value(Json::arrayValue);
            for (uint64_t i = 0; i < arg; ++i) {
                // Each element is decoded straight into its appended slot, so a failure leaves
                // value partly filled.
                if (!Item(value.append(Json::Value()), depth + 1))
                    return false;
            }
            return true;
        }
        case kMap: {
            if (!Argument(ai, arg))
                return false;
            if (depth >= kMaxCborDepth)
                return Fail("nesting too deep");
            // Each pair needs at least a key byte and a value byte, so 10 bytes left allow at most
            // 5 pairs.
            if (arg > Left() / 2)
                return Fail("incomplete data");
            value = Json::Value(Json::objectValue);
            for (uint64_t i = 0; i < arg; ++i) {
                if (p == end)
                    return Fail("incomplete data");
                // Non-text keys such as integers are refused, not converted.
                if ((*p >> 5) != kText)
                    return Fail("object key should be string");
                // The key is counted here because it is read through TextBytes, not Item.
                if (++items > kMaxCborItems)
                    return Fail("too many items");
                const char* kb = nullptr;
                size_t kn = 0;
                if (!TextBytes(*p++ & 0x1F, kb, kn))
                    return false;
                // Decoded in place; a repeated key keeps the last value.
                if (!Item(*value.demand(kb, kb + kn), depth + 1))
                    return false;
            }
            return true;
        }
        case kSimple:
            // Only false, true, null and eight-byte floats are taken; two- and four-byte floats
            // and other simple values fail.
            switch (initial) {
            case 0xF4:
                value = Json::Value(false);
                return true;
            case 0xF5:
                value = Json::Value(true);
                return true;
            case 0xF6:
                value = Json::Value();
                return true;
            case 0xFB: {
                if (Left() < 8)
                    return Fail("incomplete data");
                uint64_t bits = 0;
                for (int i = 0; i < 8; ++i)
                    bits = (bits << 8) | *p++;
                double d;
                std::memcpy(&d, &bits, sizeof d);
                value = Json::Value(d);
                return true;
            }
            default:
                return Fail("unsupported type");
            }
        default: // byte strings and tags
            return Fail("unsupported type");
        }
    }

    // Gives a range inside the input without copying; an eight-byte length is read and then
    // refused.
    bool TextBytes(uint8_t ai, const char*& begin, size_t& length)
    {
        uint64_t n = 0;
        if (!Argument(ai, n))
            return false;
        if (ai == 27)
            return Fail("text too big");
        if (n > Left())
            return Fail("incomplete data");
        begin = reinterpret_cast<const char*>(p);
        length = static_cast<size_t>(n);
        p += n;
        return true;
    }

    bool Text(uint8_t ai, Json::Value& value)
    {
        const char* begin = nullptr;
        size_t length = 0;
        if (!TextBytes(ai, begin, length))
            return false;
        // The begin/end constructor keeps zero bytes inside the text.
        value = Json::Value(begin, begin + length);
        return true;
    }

    const uint8_t* p;
    const uint8_t* end;
    size_t items = 0;
};

} // namespace

void CborEncode(const Json::Value& value, std::vector<uint8_t>& out)
{
    // Appends to out without clearing it, so several values can be written back to back.
    Encode(value, out);
}

// Object {"a":1,"c":2} with set members c="y" and b="x" gives a map of 3: a:1, b:"x", c:"y". A set
// member replaces the object's member of the same key, and a value that is not an object
// contributes no members.
void CborEncodeWith(const Json::Value& object, std::initializer_list<TextMember> set, std::vector<uint8_t>& out)
{
    // Members come out in jsoncpp's key order (bytewise, a prefix first), the
    // set ones merged in where a copy would hold them.
    std::vector<TextMember> extra(set);
    std::sort(extra.begin(), extra.end(), [](const TextMember& a, const TextMember& b) { return a.key < b.key; });
    const bool isObject = object.isObject();
    // The count goes into the head first: the object's members plus each set key the object lacks.
    size_t count = isObject ? object.size() : 0;
    for (const auto& m : extra)
        if (!isObject || !object.find(m.key.data(), m.key.data() + m.key.size()))
            ++count;
    PutHead(out, kMap, count);
    // Set members are always written as text pairs.
    auto putSet = [&](const TextMember& m) {
        PutText(out, m.key.data(), m.key.data() + m.key.size());
        PutText(out, m.value.data(), m.value.data() + m.value.size());
    };
    auto next = extra.begin();
    if (isObject) {
        for (auto it = object.begin(); it != object.end(); ++it) {
            const char* end = nullptr;
            const char* begin = it.memberName(&end);
            const std::string_view key(begin, static_cast<size_t>(end - begin));
            // Set keys below the current object key are written first, keeping the merged order.
            while (next != extra.end() && next->key < key)
                putSet(*next++);
            if (next != extra.end() && next->key == key) {
                putSet(*next++);
                continue;
            }
            PutText(out, begin, end);
            Encode(*it, out);
        }
    }
    while (next != extra.end())
        putSet(*next++);
}

bool CborDecode(const void* data, size_t length, Json::Value& value, std::string& error)
{
    // A null pointer with length 0 reaches the decoder as empty input and fails there with
    // "incomplete data".
    if (!data && length != 0) {
        error = "incomplete data";
        return false;
    }
    Decoder decoder(static_cast<const uint8_t*>(data), length);
    if (decoder.Decode(value))
        return true;
    error = decoder.error;
    return false;
}

bool ZlibInflate(const void* data, size_t length, Json::Value& value, std::string& error)
{
    // Returns false with error left empty when inflateInit fails or the input is empty.
    error.clear();
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK)
        return false;
    // inflateEnd runs on every return after a successful inflateInit, the early ones below
    // included.
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } guard{&zs};
    if (length == 0 || !data)
        return false;
    // zlib counts in 32-bit units; larger frames never reach here.
    if (length > std::numeric_limits<uInt>::max()) {
        error = "inflated data too big";
        return false;
    }

    // Output starts at twice the input, capped at kMaxInflatedSize; a 1000-byte input starts with
    // 2000 bytes, and when full the buffer triples to 6000 and inflate writes on from offset 2000.
    size_t size = length * 2;
    if (size > kMaxInflatedSize)
        size = kMaxInflatedSize;
    std::vector<uint8_t> buffer(size, 0);
    zs.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(data));
    zs.avail_in = static_cast<uInt>(length);
    zs.next_out = buffer.data();
    zs.avail_out = static_cast<uInt>(buffer.size());

    for (;;) {
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            // total_out is the inflated size, since the buffer holds all output from offset 0.
            buffer.resize(zs.total_out);
            return CborDecode(buffer.data(), buffer.size(), value, error);
        }
        // Z_BUF_ERROR means only that no progress was possible; the checks below tell full output
        // from input that ended early.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            if (zs.msg)
                error = zs.msg;
            return false;
        }
        if (zs.avail_out == 0) {
            // Output full, stream not ended: grow, but never past the bound.
            const size_t used = buffer.size();
            // Full at the bound with the stream not ended: the data is refused instead of growing
            // further.
            if (used >= kMaxInflatedSize) {
                error = "inflated data too big";
                return false;
            }
            size_t grown = used * 3;
            if (grown > kMaxInflatedSize)
                grown = kMaxInflatedSize;
            buffer.resize(grown, 0);
            zs.next_out = buffer.data() + used;
            zs.avail_out = static_cast<uInt>(grown - used);
            continue;
        }
        // Room left for output but the input ran out before the stream's end.
        if (zs.msg)
            error = zs.msg;
        return false;
    }
}

bool JsonDecode(const void* data, size_t length, Json::Value& value, std::string& error)
{
    Json::CharReaderBuilder builder;
    // Comments are not collected and trailing commas are errors; other reader settings keep their
    // defaults.
    builder["collectComments"] = false;
    builder["allowTrailingCommas"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* begin = static_cast<const char*>(data);
    if (!begin)
        begin = "";
    bool ok = false;
    try {
        ok = reader->parse(begin, begin + length, &value, nullptr);
    } catch (const std::exception&) {
        // The reader throws past its own nesting limit.
        ok = false;
    }
    if (!ok)
        error = "JSON parsing error";
    return ok;
}

} // namespace tarnwick::JSON
