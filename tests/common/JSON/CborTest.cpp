/*
 * Checks the CBOR codec, the zlib-wrapped CBOR decoder, the JSON text decoder and the converter
 * chosen by a frame's format byte. Bytes are compared against hand-written hex, and values against
 * expected Json::Value trees. CborDecode, ZlibInflate and JsonDecode each report failure as false
 * plus a message in err, and the converters turn that into a logged line and a null value. Limits
 * on depth, item count, inflated size and claimed lengths are probed with small inputs built to
 * exceed them.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <limits>

#include "common/JSON/Cbor.h"
#include "common/JSON/Converter.h"
#include "common/JSON/LogCapture.h"
#include "common/JSON/ValueTools.h"

using namespace tarnwick::JSON;
using velmora_test::Hex;
using velmora_test::SameValue;
using velmora_test::ToHex;

namespace {

// Starts from an empty buffer because CborEncode appends to whatever the vector already holds, as
// AppendsToExistingBuffer shows.
std::vector<uint8_t> Encode(const Json::Value& v)
{
    std::vector<uint8_t> out;
    CborEncode(v, out);
    return out;
}

// compressBound gives the worst-case output size, so one compress call always has room; the vector
// is then cut to the size compress wrote back. EXPECT_EQ is used because gtest's fatal ASSERT
// macros can only appear in functions returning void.
std::vector<uint8_t> Compress(const std::vector<uint8_t>& in)
{
    uLongf size = compressBound(in.size());
    std::vector<uint8_t> out(size);
    EXPECT_EQ(compress(out.data(), &size, in.data(), in.size()), Z_OK);
    out.resize(size);
    return out;
}

// Starting from objectValue makes an empty list give {} rather than null.
Json::Value Obj(std::initializer_list<std::pair<const char*, Json::Value>> members)
{
    Json::Value o(Json::objectValue);
    for (auto& [k, v] : members)
        o[k] = v;
    return o;
}

} // namespace

// CBOR puts a value below 24 in the head byte itself and uses additional info 24, 25, 26 and 27
// for one, two, four and eight following bytes. Every case expects the shortest of these, so 255
// fits "18 FF" and 256 needs "19 01 00". Reals are always written as eight-byte doubles (head FB),
// even 1.0.
TEST(CborEncode, ShortestHeadsAndFixedReals)
{
    struct Case {
        Json::Value value;
        const char* hex;
    };
    // A negative n is written as major type 1 holding -1-n: -1 gives 0 ("20"), -25 gives 24 ("38
    // 18"), and -2147483649 gives 0x80000000 ("3A 80 00 00 00"). The last case expects key "a"
    // before "b" although "b" was given first.
    const Case cases[] = {
        {Json::Value(0), "00"},
        {Json::Value(23), "17"},
        {Json::Value(24), "18 18"},
        {Json::Value(255), "18 FF"},
        {Json::Value(256), "19 01 00"},
        {Json::Value(65535), "19 FF FF"},
        {Json::Value(65536), "1A 00 01 00 00"},
        {Json::Value(Json::Int64(4294967295LL)), "1A FF FF FF FF"},
        {Json::Value(Json::Int64(4294967296LL)), "1B 00 00 00 01 00 00 00 00"},
        {Json::Value(Json::UInt64(0xFFFFFFFFFFFFFFFFull)), "1B FF FF FF FF FF FF FF FF"},
        {Json::Value(-1), "20"},
        {Json::Value(-24), "37"},
        {Json::Value(-25), "38 18"},
        {Json::Value(Json::Int64(-2147483649LL)), "3A 80 00 00 00"},
        {Json::Value(std::numeric_limits<Json::Int64>::min()), "3B 7F FF FF FF FF FF FF FF"},
        {Json::Value(1.0), "FB 3F F0 00 00 00 00 00 00"},
        {Json::Value(1.5), "FB 3F F8 00 00 00 00 00 00"},
        {Json::Value(), "F6"},
        {Json::Value(false), "F4"},
        {Json::Value(true), "F5"},
        {Json::Value(""), "60"},
        {Json::Value("abc"), "63 61 62 63"},
        {Json::Value(Json::arrayValue), "80"},
        {Json::Value(Json::objectValue), "A0"},
        {Obj({{"b", 1}, {"a", 2}}), "A2 61 61 02 61 62 01"},
    };
    // The styled value goes into the failure message so a failing row can be told apart from the
    // others in the table.
    for (const auto& c : cases)
        EXPECT_EQ(ToHex(Encode(c.value)), ToHex(Hex(c.hex))) << c.value.toStyledString();

    // Lengths of 24 and 256 bytes take the one- and two-byte heads.
    auto small = Encode(Json::Value(std::string(24, 'x')));
    // Text is major type 3: a length of 24 no longer fits the head, giving "78 18", and 256 needs
    // two length bytes, "79 01 00", before the 256 text bytes.
    EXPECT_EQ(ToHex({small.begin(), small.begin() + 2}), "78 18");
    auto big = Encode(Json::Value(std::string(256, 'x')));
    EXPECT_EQ(big.size(), 3u + 256u);
    EXPECT_EQ(ToHex({big.begin(), big.begin() + 3}), "79 01 00");

    // Strings keep embedded NULs; arrays keep index order.
    Json::Value arr(Json::arrayValue);
    // The explicit length 3 keeps the NUL; a plain C string would stop at it.
    arr.append(std::string("a\0b", 3));
    arr.append(7);
    EXPECT_EQ(ToHex(Encode(arr)), "82 63 61 00 62 07");
}

TEST(CborEncode, AppendsToExistingBuffer)
{
    std::vector<uint8_t> out = {1, 2, 3, 4, 5};
    // The five earlier bytes stay untouched and the encoding is added after them.
    CborEncode(Json::Value(true), out);
    EXPECT_EQ(ToHex(out), "01 02 03 04 05 F5");
}

// The decoded kind follows the CBOR major type: type 0 gives uintValue and type 1 gives intValue,
// so the sign in the input decides the kind.
TEST(CborDecode, ValuesAndKinds)
{
    Json::Value v;
    std::string err;
    struct Case {
        const char* hex;
        Json::Value expect;
        Json::ValueType type;
    };
    const Case cases[] = {
        {"00", Json::Value(Json::UInt64(0)), Json::uintValue},
        {"20", Json::Value(-1), Json::intValue},
        {"3A 80 00 00 00", Json::Value(Json::Int64(-2147483649LL)), Json::intValue},
        {"3B 7F FF FF FF FF FF FF FF", Json::Value(std::numeric_limits<Json::Int64>::min()), Json::intValue},
        {"1B FF FF FF FF FF FF FF FF", Json::Value(Json::UInt64(~0ull)), Json::uintValue},
        {"FB 3F F8 00 00 00 00 00 00", Json::Value(1.5), Json::realValue},
        {"F6", Json::Value(), Json::nullValue},
        {"F5", Json::Value(true), Json::booleanValue},
        {"62 C3 A9", Json::Value("\xC3\xA9"), Json::stringValue},
        // Text is not checked for UTF-8.
        {"62 FF FE", Json::Value("\xFF\xFE"), Json::stringValue},
        {"82 01 20", [] { Json::Value a; a.append(1u); a.append(-1); return a; }(), Json::arrayValue},
        // A repeated key keeps the last value.
        {"A2 61 6B 01 61 6B 02", Obj({{"k", 2u}}), Json::objectValue},
    };
    for (const auto& c : cases) {
        auto bytes = Hex(c.hex);
        // ASSERT ends the loop at the first failed decode, since v would then hold a stale value
        // for the checks below.
        ASSERT_TRUE(CborDecode(bytes.data(), bytes.size(), v, err)) << c.hex << ": " << err;
        EXPECT_EQ(v.type(), c.type) << c.hex;
        EXPECT_TRUE(SameValue(v, c.expect)) << c.hex << " gave " << v.toStyledString();
    }

    // A non-negative signed integer comes back unsigned.
    auto bytes = Encode(Json::Value(Json::Int64(5)));
    ASSERT_TRUE(CborDecode(bytes.data(), bytes.size(), v, err));
    // Int64(5) is written as major type 0, which carries no sign, so it decodes as uintValue and
    // not as the kind it was encoded from.
    EXPECT_EQ(v.type(), Json::uintValue);
}

// Each case checks the exact message, so changing a message text in the decoder means changing
// this table.
TEST(CborDecode, Errors)
{
    struct Case {
        const char* hex;
        const char* error;
    };
    // F9 and FA are half and single floats, refused though doubles are read; F7, E0 and FF are
    // undefined, a simple value and a break; 41 is a byte string and C0 a tag. 5F, 7F and 9F have
    // indefinite lengths: the byte string fails on its type first, the others on their additional
    // info, as does the reserved 1C. For "3B 80 ..", n is 2^63, so -1-n lies one below the Int64
    // minimum.
    const Case cases[] = {
        {"", "incomplete data"},
        {"18", "incomplete data"},
        {"19 01", "incomplete data"},
        {"FB 00 00", "incomplete data"},
        {"63 61 62", "incomplete data"},
        {"82 01", "incomplete data"},
        {"A1 61 61", "incomplete data"},
        {"F9 3C 00", "unsupported type"},
        {"FA 3F 80 00 00", "unsupported type"},
        {"F7", "unsupported type"},
        {"E0", "unsupported type"},
        {"FF", "unsupported type"},
        {"5F", "unsupported type"},
        {"41 00", "unsupported type"},
        {"C0 00", "unsupported type"},
        {"7F", "unexpected additional info"},
        {"1C", "unexpected additional info"},
        {"9F", "unexpected additional info"},
        {"7B 00 00 00 00 00 00 00 01 61", "text too big"},
        {"A1 01 02", "object key should be string"},
        {"01 02", "extra bytes after data"},
        // Negative integers that do not fit 64 bits.
        {"3B 80 00 00 00 00 00 00 00", "integer out of range"},
        {"3B FF FF FF FF FF FF FF FF", "integer out of range"},
    };
    // A fresh v and err per case keep one case's leftovers out of the next.
    for (const auto& c : cases) {
        auto bytes = Hex(c.hex);
        Json::Value v;
        std::string err;
        EXPECT_FALSE(CborDecode(bytes.data(), bytes.size(), v, err)) << c.hex;
        EXPECT_EQ(err, c.error) << c.hex;
    }
}

// Each input claims 2^64-1 array items, 2^63-1 map entries, 2^32-1 items or 2^32-1 text bytes, but
// holds at most one of them. The decoder must run out of input and report "incomplete data" rather
// than reserve room for the claimed count.
TEST(CborDecode, HostileCountsFailWithoutAllocating)
{
    // Counts claiming far more items than the input holds must not be trusted.
    for (const char* hex : {"9B FF FF FF FF FF FF FF FF", "BB 7F FF FF FF FF FF FF FF 60 60",
                            "9A FF FF FF FF 01", "7A FF FF FF FF 61"}) {
        auto bytes = Hex(hex);
        Json::Value v;
        std::string err;
        EXPECT_FALSE(CborDecode(bytes.data(), bytes.size(), v, err)) << hex;
        EXPECT_EQ(err, "incomplete data") << hex;
    }
}

TEST(CborDecode, NestingDepthIsBounded)
{
    // Builds depth nested one-item containers around a final null: 0x81 is a one-item array, and
    // 0xA1 a one-entry map whose key "k" (61 6B) follows each head.
    auto nested = [](unsigned depth, uint8_t head) {
        std::vector<uint8_t> bytes;
        for (unsigned i = 0; i < depth; ++i) {
            bytes.push_back(head);
            if (head == 0xA1)
                bytes.insert(bytes.end(), {0x61, 0x6B});
        }
        bytes.push_back(0xF6);
        return bytes;
    };
    for (uint8_t head : {uint8_t(0x81), uint8_t(0xA1)}) {
        Json::Value v;
        std::string err;
        // Exactly kMaxCborDepth levels must decode and one more must fail, which pins the bound to
        // an exact count.
        auto ok = nested(kMaxCborDepth, head);
        EXPECT_TRUE(CborDecode(ok.data(), ok.size(), v, err)) << err;
        auto deep = nested(kMaxCborDepth + 1, head);
        EXPECT_FALSE(CborDecode(deep.data(), deep.size(), v, err));
        EXPECT_EQ(err, "nesting too deep");
        // Far deeper than any stack could take by recursion.
        auto hostile = nested(1000000, head);
        EXPECT_FALSE(CborDecode(hostile.data(), hostile.size(), v, err));
        EXPECT_EQ(err, "nesting too deep");
    }
}

TEST(CborDecode, ItemCountIsBounded)
{
    // One flat array of nulls just over the bound.
    std::vector<uint8_t> bytes = {0x9A};
    // Head 0x9A takes a four-byte count, written most significant byte first by shifting 24, 16, 8
    // and 0; the cast assumes kMaxCborItems fits in 32 bits.
    const uint32_t n = static_cast<uint32_t>(kMaxCborItems);
    for (int i = 3; i >= 0; --i)
        bytes.push_back(static_cast<uint8_t>(n >> (8 * i)));
    // The nulls are really present, so the failure can only come from the item bound and not from
    // "incomplete data".
    bytes.resize(bytes.size() + n, 0xF6);
    Json::Value v;
    std::string err;
    EXPECT_FALSE(CborDecode(bytes.data(), bytes.size(), v, err));
    EXPECT_EQ(err, "too many items");
}

TEST(CborCodec, RoundTripOfRandomValues)
{
    // A fixed seed makes the 2000 values the same on every run, so a failure reproduces.
    velmora_test::ValueGen gen(1234);
    for (int i = 0; i < 2000; ++i) {
        Json::Value value = gen.Any();
        auto bytes = Encode(value);
        Json::Value back;
        std::string err;
        ASSERT_TRUE(CborDecode(bytes.data(), bytes.size(), back, err)) << err;
        ASSERT_TRUE(SameValue(value, back)) << value.toStyledString();
        // Re-encoding the decoded value must give identical bytes, so encoding is deterministic
        // and decoding keeps all that the encoder wrote.
        EXPECT_EQ(Encode(back), bytes);
    }
}

TEST(ZlibInflate, GrowsThroughSeveralRounds)
{
    // Highly compressible: the inflated size is many times the compressed size.
    Json::Value packet(Json::objectValue);
    packet["cmd"] = "inf_acc";
    packet["blob"] = std::string(200000, 'z');
    for (int i = 0; i < 50; ++i)
        packet["list"].append(i);
    auto cbor = Encode(packet);
    auto z = Compress(cbor);
    // A ratio above 18 makes the inflated CBOR more than eighteen times the compressed input, so
    // the output must grow through every step before the decode.
    ASSERT_GT(cbor.size(), z.size() * 18);
    Json::Value back;
    std::string err;
    ASSERT_TRUE(ZlibInflate(z.data(), z.size(), back, err)) << err;
    EXPECT_TRUE(SameValue(back, packet));

    // Roughly ten times: grows from 2x to 6x to 18x.
    std::string text;
    velmora_test::ValueGen gen(7);
    while (text.size() < 40000)
        text += std::string(1 + gen.Pick(12), static_cast<char>('a' + gen.Pick(3)));
    auto cbor10 = Encode(Json::Value(text));
    auto z10 = Compress(cbor10);
    ASSERT_TRUE(ZlibInflate(z10.data(), z10.size(), back, err)) << err;
    EXPECT_EQ(back.asString(), text);
}

TEST(ZlibInflate, FailuresAndBound)
{
    Json::Value back;
    std::string err = "stale";
    // With no input, ZlibInflate fails and clears err, so the earlier "stale" text does not
    // survive the call.
    EXPECT_FALSE(ZlibInflate(nullptr, 0, back, err));
    EXPECT_EQ(err, "");

    // Five thousand repeated bytes compress well, so half the stream is a truncated start that
    // ends before any zlib error appears.
    auto z = Compress(Encode(Json::Value(std::string(5000, 'q'))));
    // Cut inside the stream: no zlib message, empty text.
    EXPECT_FALSE(ZlibInflate(z.data(), z.size() / 2, back, err));
    // Not a zlib stream at all: zlib names the fault.
    auto junk = Hex("12 34 56 78");
    EXPECT_FALSE(ZlibInflate(junk.data(), junk.size(), back, err));
    EXPECT_FALSE(err.empty());

    // Inflated CBOR that is itself bad reports the CBOR reason.
    auto bad = Compress(Hex("01 02"));
    EXPECT_FALSE(ZlibInflate(bad.data(), bad.size(), back, err));
    EXPECT_EQ(err, "extra bytes after data");

    // A bomb: a small stream that inflates past the bound stops at the bound.
    std::vector<uint8_t> huge(kMaxInflatedSize + 1, 0);
    auto bomb = Compress(huge);
    ASSERT_LT(bomb.size(), 200000u);
    EXPECT_FALSE(ZlibInflate(bomb.data(), bomb.size(), back, err));
    EXPECT_EQ(err, "inflated data too big");
}

TEST(JsonDecode, ParsesAndFails)
{
    Json::Value v;
    std::string err;
    const char good[] = "{\"cmd\":\"ping\",\"n\":[1,2]} trailing ignored? no";
    // Only the given bytes are read.
    ASSERT_TRUE(JsonDecode(good, 25, v, err)) << err;
    EXPECT_EQ(v["cmd"].asString(), "ping");
    EXPECT_EQ(v["n"].size(), 2u);

    // Every JSON failure carries the same fixed message, whatever the cause.
    for (std::string bad : {std::string(""), std::string("{\"a\":"), std::string("nope")}) {
        EXPECT_FALSE(JsonDecode(bad.data(), bad.size(), v, err)) << bad;
        EXPECT_EQ(err, "JSON parsing error");
    }
    // Deep nesting fails instead of throwing or exhausting the stack.
    std::string deep(100000, '[');
    EXPECT_FALSE(JsonDecode(deep.data(), deep.size(), v, err));
    EXPECT_EQ(err, "JSON parsing error");
}

TEST(Converter, ChosenByFormatByteAndLogsFailures)
{
    auto& log = velmora_test::LogCapture::Get();
    // Format byte 3 selects the CBOR converter, 4 the zlib one, and every other value tried,
    // including 0, 5 and 255, the JSON one.
    EXPECT_NE(dynamic_cast<const CborConverter*>(&GetConverter(3)), nullptr);
    EXPECT_NE(dynamic_cast<const ZborConverter*>(&GetConverter(4)), nullptr);
    for (int f : {0, 1, 2, 5, 100, 255})
        EXPECT_NE(dynamic_cast<const JsonConverter*>(&GetConverter(static_cast<uint8_t>(f))), nullptr) << f;
    // The same format byte yields the same object on each call, so converters are shared and not
    // created per call.
    EXPECT_EQ(&GetConverter(3), &GetConverter(3));

    struct Case {
        uint8_t format;
        std::vector<uint8_t> body;
        const char* line;
        const char* label;
    };
    // "78 9C 01" is a zlib stream cut short, which leaves the message empty, so the expected line
    // ends right after the colon and space.
    const Case cases[] = {
        {3, Hex("01 02"), "CborDecoder failed: extra bytes after data", "CborConverter::parse"},
        {4, Hex("78 9C 01"), "ZborDecoder failed: ", "ZborConverter::parse"},
        {0, {'{'}, "JsonDecoder failed: JSON parsing error", "JsonConverter::parse"},
    };
    for (const auto& c : cases) {
        log.Clear();
        Json::Value v = GetConverter(c.format).parse(c.body.data(), c.body.size());
        // A failed parse returns null instead of throwing, and logs one line at level 1 under the
        // converter's own label.
        EXPECT_TRUE(v.isNull());
        bool found = false;
        for (auto& l : log.Lines())
            if (l.text == c.line && l.label == c.label && l.level == 1)
                found = true;
        EXPECT_TRUE(found) << c.line;
    }

    auto good = Encode(Obj({{"cmd", "x"}}));
    EXPECT_EQ(GetConverter(3).parse(good.data(), good.size())["cmd"].asString(), "x");
    auto z = Compress(good);
    EXPECT_EQ(GetConverter(4).parse(z.data(), z.size())["cmd"].asString(), "x");
}
