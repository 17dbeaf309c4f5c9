// Hostile input for the decoders of peer data: random and mutated bytes, with
// a round-trip oracle. Iterations are fixed so the run is bounded.
#include <gtest/gtest.h>

#include <zlib.h>

#include <set>

#include "common/JSON/Cbor.h"
#include "common/JSON/ConnectionImpl.h"
#include "common/JSON/LinkKit.h"
#include "common/JSON/ValueTools.h"

using namespace tarnwick;
using namespace tarnwick::JSON;
using velmora_test::SameValue;

namespace {

std::vector<uint8_t> Encode(const Json::Value& v)
{
    std::vector<uint8_t> out;
    CborEncode(v, out);
    return out;
}

void Mutate(std::vector<uint8_t>& bytes, std::mt19937& rng)
{
    // Each call makes one to four edits, each one picked from six kinds; the fixed-seed generator
    // passed in makes the sequence of edits repeatable.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        const size_t n = bytes.size();
        switch (rng() % 6) {
        case 0:
            // Flips a single bit at a random position. The size checks in these cases skip edits
            // that would index an empty buffer.
            if (n)
                bytes[rng() % n] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 1:
            if (n)
                bytes[rng() % n] = static_cast<uint8_t>(rng());
            break;
        case 2:
            // Truncates to a random length strictly below the current one, possibly to empty, so
            // decoders see data cut off in the middle of an item.
            if (n)
                bytes.resize(rng() % n);
            break;
        case 3:
            // Inserts one random byte before a random existing position, or at the start of an
            // empty buffer; it never appends after the last byte.
            bytes.insert(bytes.begin() + (n ? rng() % n : 0), static_cast<uint8_t>(rng()));
            break;
        case 4: {
            // Interesting heads: huge counts and lengths, indefinite forms.
            static const uint8_t heads[] = {0x9B, 0xBB, 0x7B, 0x7A, 0x9F, 0xBF, 0x5F, 0xFF, 0x1B, 0x3B, 0xF9, 0xC6};
            if (n)
                bytes[rng() % n] = heads[rng() % sizeof heads];
            break;
        }
        default:
            if (n > 1) {
                size_t at = rng() % n;
                bytes.insert(bytes.begin() + at, bytes.begin(), bytes.begin() + std::min(n, at + 8) - at);
            }
            break;
        }
    }
}

// A decoded value must encode and decode to itself, and encode the same again.
void CheckRoundTrip(const Json::Value& value)
{
    auto once = Encode(value);
    Json::Value again;
    std::string err;
    // A fatal assertion in this helper returns only from the helper, so the calling loop goes on
    // with its remaining inputs while the test is marked failed.
    ASSERT_TRUE(CborDecode(once.data(), once.size(), again, err)) << err;
    ASSERT_TRUE(SameValue(value, again));
    // This compares bytes rather than values, so the encoder must produce the same bytes for equal
    // values.
    ASSERT_EQ(Encode(again), once);
}

const std::set<std::string>& KnownErrors()
{
    // Every rejection must carry one of these messages; a decoder that fails with any other text
    // fails the test.
    static const std::set<std::string> known = {
        "incomplete data",         "unexpected additional info", "text too big",  "unsupported type",
        "object key should be string", "extra bytes after data", "integer out of range", "nesting too deep",
        "too many items"};
    return known;
}

} // namespace

TEST(CborFuzz, RandomAndMutatedBytes)
{
    // Fixed seeds keep the forty thousand inputs identical from run to run, so a failure reported
    // with its hex dump can be reproduced.
    std::mt19937 rng(20240601);
    velmora_test::ValueGen gen(5);
    // Sixty-four encodings of generated values serve as well-formed starting points for the
    // mutated half of the inputs.
    std::vector<std::vector<uint8_t>> seeds;
    for (int i = 0; i < 64; ++i)
        seeds.push_back(Encode(gen.Any()));

    int decoded = 0;
    for (int i = 0; i < 40000; ++i) {
        std::vector<uint8_t> bytes;
        // Even iterations are pure noise of 0 to 47 bytes; odd ones mutate a copy of a random
        // seed, which keeps enough structure to get past the first item header.
        if (i % 2 == 0) {
            bytes.resize(rng() % 48);
            for (auto& b : bytes)
                b = static_cast<uint8_t>(rng());
        } else {
            bytes = seeds[rng() % seeds.size()];
            Mutate(bytes, rng);
        }
        Json::Value value;
        std::string err;
        if (CborDecode(bytes.data(), bytes.size(), value, err)) {
            ++decoded;
            CheckRoundTrip(value);
        } else {
            // A failure is checked by its message, and the offending bytes are printed in hex.
            ASSERT_TRUE(KnownErrors().count(err)) << "'" << err << "' for " << velmora_test::ToHex(bytes);
        }
    }
    // The oracle must actually have run on a good share of inputs.
    EXPECT_GT(decoded, 1000);
}

TEST(CborFuzz, MutatedZlibStreams)
{
    std::mt19937 rng(77);
    velmora_test::ValueGen gen(6);
    for (int i = 0; i < 3000; ++i) {
        Json::Value packet(Json::objectValue);
        packet["cmd"] = "inf_acc";
        packet["data"] = gen.Any();
        auto cbor = Encode(packet);
        // compressBound gives the worst-case output size; compress then rewrites size with the
        // bytes it actually used, and the resize drops the unused tail.
        uLongf size = compressBound(cbor.size());
        std::vector<uint8_t> z(size);
        ASSERT_EQ(compress(z.data(), &size, cbor.data(), cbor.size()), Z_OK);
        z.resize(size);
        Mutate(z, rng);
        Json::Value value;
        std::string err;
        // A mutated stream that fails to inflate is not checked further; only packets that come
        // out of decompression must round-trip.
        if (ZlibInflate(z.data(), z.size(), value, err))
            CheckRoundTrip(value);
    }
}

// Streams of frames, some mutated, into a live connection: valid frames before
// the first mutated one arrive unchanged and in order; whatever else is
// dispatched is a packet that round-trips; the link never hangs or crashes and
// ends with a failure once the peer closes.
TEST(FrameFuzz, MutatedFrameStreams)
{
    std::mt19937 rng(31337);
    velmora_test::ValueGen gen(8);
    for (int iteration = 0; iteration < 120; ++iteration) {
        velmora_test::Link link("Fuzz");
        std::vector<Json::Value> before;
        std::vector<uint8_t> stream;
        // Zero to three valid frames lead the stream, and they are the only packets whose arrival
        // is checked exactly.
        const int good = static_cast<int>(rng() % 4);
        for (int i = 0; i < good; ++i) {
            Json::Value p(Json::objectValue);
            p["cmd"] = "c" + std::to_string(i);
            p["tag"] = "peer-" + std::to_string(i);
            p["v"] = gen.Any();
            before.push_back(p);
            auto frame = velmora_test::RawPeer::CborFrame(p);
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
        // One mutated frame (sometimes compressed or JSON text), then a valid one.
        Json::Value p(Json::objectValue);
        p["cmd"] = "m";
        p["v"] = gen.Any();
        std::vector<uint8_t> frame;
        // The frame to mutate is either a CBOR frame, a frame built by the connection itself, or a
        // frame with format byte 0 that carries JSON text.
        switch (rng() % 3) {
        case 0:
            frame = velmora_test::RawPeer::CborFrame(p);
            break;
        case 1:
            frame = ConnectionImpl::BuildFrame(p);
            break;
        default: {
            std::string text = "{\"cmd\":\"j\",\"v\":[1,2,{\"x\":\"y\"}]}";
            frame = velmora_test::RawPeer::FrameOf(0, std::vector<uint8_t>(text.begin(), text.end()));
        }
        }
        // Keep huge lengths rare so most runs reach the body decoders.
        const bool touchLength = rng() % 8 == 0;
        // The body starts after the four-byte length field and includes the format byte, so
        // mutation can change the format as well as the payload.
        std::vector<uint8_t> body(frame.begin() + 4, frame.end());
        Mutate(body, rng);
        // Usually the length field is rewritten to the mutated body's size, so the reader stays in
        // step and reaches the tail frame. Example: a body grown to 9 bytes gets the header 09 00
        // 00 00.
        if (!touchLength) {
            uint32_t l = static_cast<uint32_t>(body.size());
            frame = {uint8_t(l), uint8_t(l >> 8), uint8_t(l >> 16), uint8_t(l >> 24)};
            frame.insert(frame.end(), body.begin(), body.end());
        } else {
            // Otherwise the old header, which still gives the unmutated length, is mutated itself;
            // it may even change size, which leaves later frames misaligned.
            frame.assign(frame.begin(), frame.begin() + 4);
            Mutate(frame, rng);
            frame.insert(frame.end(), body.begin(), body.end());
        }
        stream.insert(stream.end(), frame.begin(), frame.end());
        auto tail = velmora_test::RawPeer::CborFrame(velmora_test::Packet("tail", "t"));
        stream.insert(stream.end(), tail.begin(), tail.end());

        ASSERT_TRUE(link.peer->Write(stream));
        // Closing the raw end gives the connection end-of-stream, so a failure is reported even
        // when every frame decoded.
        link.peer->Close();
        auto& ev = link.events;
        ASSERT_TRUE(ev.WaitFor([&] { return !ev.failures.empty(); })) << "iteration " << iteration;
        auto requests = ev.Read([&] { return ev.requests; });
        // The mutated and tail frames may add requests after the valid ones, so only a lower bound
        // holds.
        ASSERT_GE(requests.size(), before.size()) << "iteration " << iteration;
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(requests[i].cmd, before[i]["cmd"].asString());
            EXPECT_TRUE(SameValue(requests[i].packet, before[i]));
        }
        // Every dispatched packet, including any that came from the mutated frame, must be an
        // object that round-trips.
        for (auto& r : requests) {
            ASSERT_TRUE(r.packet.isObject());
            CheckRoundTrip(r.packet);
        }
        // The first failure reported must be either a frame error or one of the two transport
        // errors for a closed or short stream.
        const int failure = ev.Read([&] { return ev.failures[0].value(); });
        EXPECT_TRUE(failure == kErrBadFrame || failure == IO::kErrClosed || failure == IO::kErrShort)
            << failure << " in iteration " << iteration;
    }
}
