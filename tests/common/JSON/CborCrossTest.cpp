// The codec against an independent implementation (Python's cbor2), both ways.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <json/reader.h>

#include "common/JSON/Cbor.h"
#include "common/JSON/PythonPeer.h"
#include "common/JSON/ValueTools.h"

using namespace tarnwick::JSON;
using velmora_test::SameValue;

namespace {

// Reads the whole file in binary; a file that cannot be opened yields an empty string.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Parses with jsoncpp; a parse failure becomes a test failure carrying the parser's message, and
// whatever was parsed is returned.
Json::Value ParseJson(const std::string& text)
{
    Json::Value v;
    std::string err;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &err)) << err;
    return v;
}

// The file is a run of items, each preceded by its length as four little-endian bytes, the same
// framing OurEncodingReadByCbor2 writes.
std::vector<std::vector<uint8_t>> ReadItems(const std::string& path)
{
    std::string data = ReadAll(path);
    std::vector<std::vector<uint8_t>> items;
    size_t pos = 0;
    // A trailing fragment shorter than a length head is ignored.
    while (pos + 4 <= data.size()) {
        // The top byte is widened to uint32_t before the 24-bit shift, so a high bit does not land
        // in the sign of an int.
        uint32_t n = static_cast<uint8_t>(data[pos]) | static_cast<uint8_t>(data[pos + 1]) << 8 |
                     static_cast<uint8_t>(data[pos + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(data[pos + 3])) << 24;
        pos += 4;
        items.emplace_back(data.begin() + pos, data.begin() + pos + n);
        pos += n;
    }
    return items;
}

} // namespace

TEST(CborCross, OurEncodingReadByCbor2)
{
    velmora_test::TempDir dir;
    // A fixed seed gives the same 400 values on every run.
    velmora_test::ValueGen gen(99);
    std::vector<Json::Value> values;
    {
        std::ofstream out(dir / "ours.bin", std::ios::binary);
        for (int i = 0; i < 400; ++i) {
            values.push_back(gen.Any());
            std::vector<uint8_t> item;
            CborEncode(values.back(), item);
            uint32_t n = static_cast<uint32_t>(item.size());
            // Little-endian length head: an item of 300 bytes gets 2C 01 00 00.
            char head[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
            out.write(head, 4);
            out.write(reinterpret_cast<const char*>(item.data()), item.size());
        }
    }
    // The peer decodes ours.bin and writes the values as JSON to theirs.json; its output, shown on
    // failure, goes to py.log.
    velmora_test::PythonProcess py(velmora_test::PeerScript("cbor_cross.py"),
                                   {"decode", dir / "ours.bin", dir / "theirs.json"}, dir / "py.log");
    ASSERT_EQ(py.Wait(), 0) << py.Output();
    Json::Value theirs = ParseJson(ReadAll(dir / "theirs.json"));
    ASSERT_EQ(theirs.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i)
        ASSERT_TRUE(SameValue(values[i], theirs[Json::ArrayIndex(i)]))
            << "ours: " << values[i].toStyledString() << "cbor2: " << theirs[Json::ArrayIndex(i)].toStyledString();
}

TEST(CborCross, Cbor2EncodingReadByUs)
{
    velmora_test::TempDir dir;
    velmora_test::PythonProcess py(velmora_test::PeerScript("cbor_cross.py"),
                                   {"encode", "4242", "400", dir / "theirs.bin", dir / "theirs.json"}, dir / "py.log");
    ASSERT_EQ(py.Wait(), 0) << py.Output();
    auto items = ReadItems(dir / "theirs.bin");
    Json::Value expected = ParseJson(ReadAll(dir / "theirs.json"));
    ASSERT_EQ(items.size(), 400u);
    ASSERT_EQ(expected.size(), 400u);
    for (size_t i = 0; i < items.size(); ++i) {
        Json::Value value;
        std::string err;
        ASSERT_TRUE(CborDecode(items[i].data(), items[i].size(), value, err))
            << err << " in " << velmora_test::ToHex(items[i]);
        ASSERT_TRUE(SameValue(value, expected[Json::ArrayIndex(i)])) << value.toStyledString();
        // Both write shortest heads, eight-byte reals and members in key order.
        std::vector<uint8_t> again;
        CborEncode(value, again);
        EXPECT_EQ(velmora_test::ToHex(again), velmora_test::ToHex(items[i]));
    }
}
