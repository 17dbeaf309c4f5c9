// Message link throughput: round trips over a loopback link beside raw socket
// frame exchange, and the CBOR codec beside libcbor and jsoncpp's text writer
// and reader on a large account-information packet. Ratios are printed last.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <cbor.h>
#include <json/reader.h>
#include <json/writer.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/Core/Logging.h"
#include "common/Core/Semaphore.h"
#include "common/Core/WorkLoop.h"
#include "common/IO/Transport.h"
#include "common/JSON/Cbor.h"
#include "common/JSON/Connection.h"
#include "common/JSON/ConnectionImpl.h"
#include "common/Net/TCPSocket.h"

using namespace tarnwick;

namespace {

// Binds to loopback with port zero (the zero-initialised addr), so the kernel picks a port, which
// getsockname then writes back into addr for connect. Returns false when connect fails, and
// otherwise whether accept produced a descriptor.
bool LoopbackPair(int& a, int& b)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    a = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return false;
    b = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    // TCP_NODELAY on both ends sends small request and answer frames at once instead of holding
    // them for coalescing, which would otherwise dominate round-trip latency.
    int one = 1;
    ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return b >= 0;
}

// Something like the central server's account information: nodes with their
// devices, endpoints and connections.
Json::Value AccountPacket(int nodes)
{
    // Each node carries 3 endpoints and 6 devices, and the values mix strings, booleans, small
    // integers, unsigned 64-bit numbers, negative 64-bit numbers and doubles, so every encoder
    // path is exercised. For example, node 2 gets nid "nid-2000006" and latency 0.5.
    Json::Value packet(Json::objectValue);
    packet["cmd"] = "inf_acc";
    packet["tag"] = "master-17";
    Json::Value& accs = packet["x_accs"];
    for (int n = 0; n < nodes; ++n) {
        Json::Value node(Json::objectValue);
        node["nid"] = "nid-" + std::to_string(1000003 * n);
        node["name"] = "WORKSTATION-" + std::to_string(n);
        node["online"] = n % 3 != 0;
        node["level"] = n % 5;
        node["version"] = "3.0." + std::to_string(n % 40);
        node["last_seen"] = Json::UInt64(1700000000000ull + 7919ull * n);
        node["latency"] = 0.25 * n;
        for (int e = 0; e < 3; ++e)
            node["endpoints"].append("192.0.2." + std::to_string((n + e) % 250) + ":" + std::to_string(20000 + e));
        for (int d = 0; d < 6; ++d) {
            Json::Value dev(Json::objectValue);
            dev["did"] = "USB\\VID_" + std::to_string(1000 + d) + "&PID_" + std::to_string(2000 + n) + "\\" +
                         std::to_string(n * 10 + d);
            dev["name"] = "Device " + std::to_string(d) + " of node " + std::to_string(n);
            dev["shared"] = d % 2 == 0;
            dev["locked"] = false;
            dev["speed"] = d % 4;
            // For d = 1 this gives -1000003, which exercises the negative-integer path. For d = 0
            // it gives zero.
            dev["offset"] = -static_cast<Json::Int64>(d) * 1000003;
            node["devices"].append(dev);
        }
        accs.append(node);
    }
    return packet;
}

const Json::Value& BigPacket()
{
    // The packet is built once, on the first call, with 1500 nodes. Every codec benchmark and the
    // answer sizing share this one instance.
    static const Json::Value packet = AccountPacket(1500);
    return packet;
}

const std::vector<uint8_t>& BigCbor();

// Account records adding up to about `bytes` of CBOR.
Json::Value AnswerAccounts(size_t bytes);

const std::vector<uint8_t>& BigCbor()
{
    // Encoded lazily once; its size is the byte count that every codec benchmark reports.
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> out;
        JSON::CborEncode(BigPacket(), out);
        return out;
    }();
    return bytes;
}

Json::Value AnswerAccounts(size_t bytes)
{
    // perNode is the average CBOR size of one node, with the header's share included. For example,
    // a 1,500,000-byte BigCbor gives perNode 1000, so 100000 requested bytes become 100 nodes. A
    // request below perNode gives 0 nodes, and x_accs is then a null value, since nothing was
    // appended to it.
    const size_t perNode = BigCbor().size() / 1500;
    return AccountPacket(static_cast<int>(bytes / perNode))["x_accs"];
}

// libcbor item of a value, with the shortest integer widths as our encoder writes.
cbor_item_t* ToLibcbor(const Json::Value& v)
{
    // The narrowest builder is chosen by magnitude. For example, 300 becomes a uint16 item and
    // 70000 a uint32 item.
    auto uint = [](uint64_t x) -> cbor_item_t* {
        if (x <= 0xFF)
            return cbor_build_uint8(static_cast<uint8_t>(x));
        if (x <= 0xFFFF)
            return cbor_build_uint16(static_cast<uint16_t>(x));
        if (x <= 0xFFFFFFFFull)
            return cbor_build_uint32(static_cast<uint32_t>(x));
        return cbor_build_uint64(x);
    };
    switch (v.type()) {
    case Json::nullValue:
        return cbor_new_null();
    case Json::booleanValue:
        return cbor_build_bool(v.asBool());
    case Json::intValue: {
        int64_t i = v.asInt64();
        if (i >= 0)
            return uint(static_cast<uint64_t>(i));
        // CBOR stores a negative n as -1 - n, which is ~n in two's complement. For example, -1
        // gives 0 and -1000003 gives 1000002, and cbor_mark_negint then turns the item into a
        // negative integer.
        cbor_item_t* item = uint(~static_cast<uint64_t>(i));
        cbor_mark_negint(item);
        return item;
    }
    case Json::uintValue:
        return uint(v.asUInt64());
    case Json::realValue:
        // Every real is written as a double-precision float, whatever its value.
        return cbor_build_float8(v.asDouble());
    case Json::stringValue: {
        const char *b, *e;
        v.getString(&b, &e);
        return cbor_build_stringn(b, static_cast<size_t>(e - b));
    }
    case Json::arrayValue: {
        cbor_item_t* a = cbor_new_definite_array(v.size());
        // cbor_move hands the child's reference to the container, so a single cbor_decref on the
        // root releases the whole tree.
        for (const auto& item : v)
            cbor_array_push(a, cbor_move(ToLibcbor(item)));
        return a;
    }
    case Json::objectValue: {
        cbor_item_t* m = cbor_new_definite_map(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) {
            const char* e;
            const char* b = it.memberName(&e);
            cbor_map_add(m, cbor_pair{cbor_move(cbor_build_stringn(b, static_cast<size_t>(e - b))),
                                      cbor_move(ToLibcbor(*it))});
        }
        return m;
    }
    }
    // Reached only for a type not handled above, which then encodes as null.
    return cbor_new_null();
}

void SetBytes(benchmark::State& state, size_t bytes)
{
    // This turns the per-iteration size into the library's bytes-per-second rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_CborEncode_Ours(benchmark::State& state)
{
    std::vector<uint8_t> out;
    for (auto _ : state) {
        // clear() keeps the capacity, so after the first iteration the encoder appends without
        // growing the vector.
        out.clear();
        JSON::CborEncode(BigPacket(), out);
        benchmark::DoNotOptimize(out.data());
    }
    // The CBOR size is reported for every encoder, jsoncpp's text included, so their rates compare
    // packets per second.
    SetBytes(state, BigCbor().size());
}

void BM_CborEncode_Libcbor(benchmark::State& state)
{
    // The conversion to a libcbor tree happens once, outside the timed loop, so only serialisation
    // is measured. The tree is released after the loop.
    cbor_item_t* item = ToLibcbor(BigPacket());
    for (auto _ : state) {
        unsigned char* buffer = nullptr;
        size_t size = 0;
        // cbor_serialize_alloc allocates a fresh buffer on each call, and it is released with
        // free() before the next one.
        size_t written = cbor_serialize_alloc(item, &buffer, &size);
        benchmark::DoNotOptimize(written);
        free(buffer);
    }
    cbor_decref(&item);
    SetBytes(state, BigCbor().size());
}

void BM_JsonWrite_Jsoncpp(benchmark::State& state)
{
    Json::StreamWriterBuilder builder;
    // Empty indentation produces compact text with no pretty-printing whitespace.
    builder["indentation"] = "";
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    size_t size = 0;
    for (auto _ : state) {
        // A new stream each pass avoids appending to the previous output, and reading the size
        // keeps the written text observable.
        std::ostringstream out;
        writer->write(BigPacket(), &out);
        size = out.str().size();
        benchmark::DoNotOptimize(size);
    }
    SetBytes(state, BigCbor().size());
}

void BM_CborDecode_Ours(benchmark::State& state)
{
    const auto& bytes = BigCbor();
    for (auto _ : state) {
        // A fresh Value and error string each pass make each decode start from empty.
        Json::Value v;
        std::string err;
        bool ok = JSON::CborDecode(bytes.data(), bytes.size(), v, err);
        benchmark::DoNotOptimize(ok);
    }
    SetBytes(state, bytes.size());
}

void BM_CborDecode_Libcbor(benchmark::State& state)
{
    const auto& bytes = BigCbor();
    for (auto _ : state) {
        cbor_load_result result;
        // cbor_load builds the full item tree, and decref frees it, so allocation and release are
        // both timed.
        cbor_item_t* item = cbor_load(bytes.data(), bytes.size(), &result);
        benchmark::DoNotOptimize(item);
        cbor_decref(&item);
    }
    SetBytes(state, bytes.size());
}

void BM_JsonRead_Jsoncpp(benchmark::State& state)
{
    Json::StreamWriterBuilder wb;
    wb["indentation"] = "";
    // The text is produced once, outside the loop, so only parsing is timed.
    const std::string text = Json::writeString(wb, BigPacket());
    Json::CharReaderBuilder rb;
    std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
    for (auto _ : state) {
        Json::Value v;
        bool ok = reader->parse(text.data(), text.data() + text.size(), &v, nullptr);
        benchmark::DoNotOptimize(ok);
    }
    // Same packet, counted in CBOR bytes, so the rates compare packets per second.
    SetBytes(state, BigCbor().size());
}

// Two connections on a loopback link; the far one answers every request.
struct MessageLink {
    // Creates the socket pair, then one single-threaded loop per side, then wraps each socket in a
    // transport and a connection. The server's handler answers every request with the same
    // prepared answer on loopB, and the client's handlers are null, since it only issues requests
    // on loopA.
    explicit MessageLink(size_t answerBytes)
    {
        int a, b;
        LoopbackPair(a, b);
        loopA = Core::WorkLoop::Create("bench-a");
        loopB = Core::WorkLoop::Create("bench-b");
        loopA->Launch(1);
        loopB->Launch(1);
        client = JSON::CreateConnection(IO::CreateTransport(Net::CreateTCPSocket("bench-client", a)), "Bench", "b-");
        server = JSON::CreateConnection(IO::CreateTransport(Net::CreateTCPSocket("bench-server", b)), "Bench", "s-");
        Json::Value answer(Json::objectValue);
        // With zero bytes the answer is an empty object, so the round trip measures only framing
        // and transport.
        if (answerBytes)
            answer["x_accs"] = AnswerAccounts(answerBytes);
        // The handler holds only a weak reference to the server, so it adds no ownership of the
        // connection it is registered on. Once the server is gone, lock() fails and no answer is
        // sent.
        std::weak_ptr<JSON::Connection> weak = server;
        server->Startup(
            [weak, answer](const std::string& cmd, const std::string& tag, const Json::Value&) {
                if (auto s = weak.lock())
                    s->Respond(cmd, tag, "OK", answer);
            },
            nullptr, loopB);
        client->Startup(nullptr, nullptr, loopA);
    }
    ~MessageLink()
    {
        // The connections are shut down before the loops they run on are terminated.
        client->Shutdown();
        server->Shutdown();
        loopA->Terminate(true);
        loopB->Terminate(true);
    }
    void RoundTrip()
    {
        Json::Value request(Json::objectValue);
        request["cmd"] = "get_status";
        request["n"] = 1;
        client->Request(
            request, [this](const Json::Value&) { done.Post(); },
            [this](const std::string&, const Json::Value&) { done.Post(); });
        done.Wait();
    }
    // `count` round trips, each request made by the previous answer's handler
    // on the client's own loop, as an owner working on its loop does; the
    // caller waits once, so no hand-off to the benchmark's thread is counted.
    void Chain(int count)
    {
        // The counter and the function live on the heap, since requests continue on loopA after
        // this frame has posted them. The function refers to itself only weakly, so it does not
        // own itself. Each request locks it into `again`, which keeps it alive while a reply is
        // pending. For example, with count 100 exactly 100 requests go out, and done is posted
        // once, when left drops from 1 to 0.
        auto left = std::make_shared<int>(count);
        auto next = std::make_shared<std::function<void()>>();
        std::weak_ptr<std::function<void()>> weak = next;
        *next = [this, left, weak] {
            Json::Value request(Json::objectValue);
            request["cmd"] = "get_status";
            request["n"] = 1;
            auto again = weak.lock();
            auto step = [this, left, again](bool) {
                // A chain whose function is already gone also ends here rather than leaving the
                // waiter blocked.
                if (--*left == 0 || !again)
                    done.Post();
                else
                    (*again)();
            };
            client->Request(
                request, [step](const Json::Value&) { step(true); },
                [step](const std::string&, const Json::Value&) { step(false); });
        };
        // The first request is also made on loopA, so every request in the chain starts on the
        // client's own loop.
        loopA->Post([next] { (*next)(); });
        done.Wait();
    }
    Core::WorkLoop::Ptr loopA, loopB;
    JSON::Connection::Ptr client, server;
    Core::Semaphore done;
};

void BM_RoundTrip_Ours(benchmark::State& state)
{
    // range(0) is the approximate answer size in CBOR bytes: 0 for an empty answer, 100000 for
    // about 100 KB of account records.
    MessageLink link(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        link.RoundTrip();
    state.SetItemsProcessed(state.iterations());
}

// The number of round trips per iteration of the chained benchmark.
constexpr int kChain = 100;

void BM_RoundTripOnLoop_Ours(benchmark::State& state)
{
    MessageLink link(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        link.Chain(kChain);
    state.SetItemsProcessed(state.iterations() * kChain);
}

// The same job with other libraries and no loops: libcbor encodes and decodes,
// zlib compresses answers above 2048 bytes, blocking sockets carry the frames.
std::vector<uint8_t> ReferenceFrame(const cbor_item_t* item)
{
    // The frame has a 4-byte little-endian length of everything after it, then a type byte (4 for
    // zlib, 3 for plain), then the payload. For example, a 40-byte plain payload gives a 45-byte
    // frame starting 41, 0, 0, 0, 3.
    unsigned char* buffer = nullptr;
    size_t capacity = 0;
    const size_t size = cbor_serialize_alloc(item, &buffer, &capacity);
    std::vector<uint8_t> frame;
    if (size > JSON::kCompressAbove) {
        // 2 * size + 12 leaves more room than zlib can need for input of this size. The frame is
        // then shrunk to the length that compress writes back into zipped.
        uLongf zipped = static_cast<uLongf>(2 * size + 12);
        frame.resize(5 + zipped);
        compress(frame.data() + 5, &zipped, buffer, size);
        frame.resize(5 + zipped);
        frame[4] = 4;
    } else {
        frame.resize(5 + size);
        std::memcpy(frame.data() + 5, buffer, size);
        frame[4] = 3;
    }
    free(buffer);
    // The length counts the type byte and the payload, but not the 4 length bytes themselves.
    const uint32_t l = static_cast<uint32_t>(frame.size() - 4);
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<uint8_t>(l >> (8 * i));
    return frame;
}

// Loops on recv for both the header and the body, because TCP can deliver a frame in pieces.
// Returns false when the peer closes or fails, when inflating fails, or when libcbor yields no
// item. The caller sizes inflated, and its size is the capacity given to uncompress.
bool ReadReferenceFrame(int fd, std::vector<uint8_t>& buffer, std::vector<uint8_t>& inflated)
{
    uint8_t head[4];
    size_t got = 0;
    while (got < 4) {
        ssize_t n = ::recv(fd, head + got, 4 - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    // Little-endian assembly. head[3] is widened before its 24-bit shift so the top byte does not
    // land in an int's sign bit; bytes 41, 0, 0, 0 give 41.
    size_t length = head[0] | head[1] << 8 | head[2] << 16 | static_cast<size_t>(head[3]) << 24;
    buffer.resize(length);
    got = 0;
    while (got < length) {
        ssize_t n = ::recv(fd, buffer.data() + got, length - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    // Skips the type byte; the rest is CBOR, or zlib data when the type is 4.
    const uint8_t* cbor = buffer.data() + 1;
    size_t cborSize = length - 1;
    if (buffer[0] == 4) {
        uLongf size = static_cast<uLongf>(inflated.size());
        if (uncompress(inflated.data(), &size, cbor, static_cast<uLong>(cborSize)) != Z_OK)
            return false;
        cbor = inflated.data();
        cborSize = size;
    }
    cbor_load_result result;
    cbor_item_t* item = cbor_load(cbor, cborSize, &result);
    if (!item)
        return false;
    cbor_decref(&item);
    return true;
}

void BM_RoundTrip_Reference(benchmark::State& state)
{
    int a, b;
    LoopbackPair(a, b);
    Json::Value request(Json::objectValue);
    request["cmd"] = "get_status";
    request["n"] = 1;
    // The tag is fixed, since this exchange has only one request in flight and never matches
    // answers to requests.
    request["tag"] = "b-0";
    Json::Value answer(Json::objectValue);
    if (state.range(0))
        answer["x_accs"] = AnswerAccounts(static_cast<size_t>(state.range(0)));
    answer["cmd"] = "get_status";
    answer["tag"] = "b-0";
    answer["err"] = "OK";
    cbor_item_t* requestItem = ToLibcbor(request);
    cbor_item_t* answerItem = ToLibcbor(answer);
    std::vector<uint8_t> answerCbor;
    // This encoding is used only to size the inflate buffers, with 64 bytes of slack.
    JSON::CborEncode(answer, answerCbor);
    // The server thread re-serialises and frames the answer for every request, so the reference
    // pays encoding per reply. It stops when a read fails, which happens once the client end is
    // shut down.
    std::thread server([&] {
        std::vector<uint8_t> buffer, inflated(answerCbor.size() + 64);
        while (ReadReferenceFrame(b, buffer, inflated)) {
            auto frame = ReferenceFrame(answerItem);
            if (::send(b, frame.data(), frame.size(), MSG_NOSIGNAL) <= 0)
                break;
        }
    });
    std::vector<uint8_t> buffer, inflated(answerCbor.size() + 64);
    for (auto _ : state) {
        // The request is framed anew each iteration, matching the per-request encoding of the
        // connection benchmark.
        auto frame = ReferenceFrame(requestItem);
        ::send(a, frame.data(), frame.size(), MSG_NOSIGNAL);
        if (!ReadReferenceFrame(a, buffer, inflated)) {
            state.SkipWithError("reference exchange failed");
            break;
        }
    }
    ::shutdown(a, SHUT_RDWR);
    // The shutdown of the client socket just before this makes the server's next read see end of
    // stream, which ends its loop so the join can return.
    server.join();
    ::close(a);
    ::close(b);
    cbor_decref(&requestItem);
    cbor_decref(&answerItem);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CborEncode_Ours);
BENCHMARK(BM_CborEncode_Libcbor);
BENCHMARK(BM_JsonWrite_Jsoncpp);
BENCHMARK(BM_CborDecode_Ours);
BENCHMARK(BM_CborDecode_Libcbor);
BENCHMARK(BM_JsonRead_Jsoncpp);
// Real time is used because the exchange runs on loop and server threads. The library adds
// "/<arg>/real_time" to these names, which is the form main looks them up by.
BENCHMARK(BM_RoundTrip_Ours)->Arg(0)->Arg(100000)->UseRealTime();
BENCHMARK(BM_RoundTripOnLoop_Ours)->Arg(0)->UseRealTime();
BENCHMARK(BM_RoundTrip_Reference)->Arg(0)->Arg(100000)->UseRealTime();

// Keeps each run's real time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Each result is stored under the full benchmark name, arguments and "/real_time" suffix
    // included, before the console output is printed.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv)
{
    // This runs before any benchmark so the logging setting applies to every connection created
    // during the runs.
    Core::Logging::SetLevel(0, 0);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.times;
    // Unlike the shared reporter's, these ratios divide the reference time by ours. A line is
    // skipped when either run is absent, for instance filtered out, or when our time is zero.
    auto ratio = [&](const char* label, const std::string& ours, const std::string& reference) {
        if (t.count(ours) && t.count(reference) && t[ours] > 0)
            std::printf("%-44s %6.2fx  (reference time / our time; above 1 means we are faster)\n", label,
                        t[reference] / t[ours]);
    };
    std::printf("\nCBOR packet: %zu bytes\n", BigCbor().size());
    ratio("encode: ours vs libcbor", "BM_CborEncode_Ours", "BM_CborEncode_Libcbor");
    ratio("encode: ours vs jsoncpp writer", "BM_CborEncode_Ours", "BM_JsonWrite_Jsoncpp");
    ratio("decode: ours vs libcbor", "BM_CborDecode_Ours", "BM_CborDecode_Libcbor");
    ratio("decode: ours vs jsoncpp reader", "BM_CborDecode_Ours", "BM_JsonRead_Jsoncpp");
    // Names carry the argument and the real-time suffix that the benchmark registration adds.
    ratio("round trip, small: ours vs libcbor+zlib on raw sockets", "BM_RoundTrip_Ours/0/real_time",
          "BM_RoundTrip_Reference/0/real_time");
    ratio("round trip, 100 KB answer: ours vs libcbor+zlib", "BM_RoundTrip_Ours/100000/real_time",
          "BM_RoundTrip_Reference/100000/real_time");
    // Per round trip: the chained case runs kChain of them per iteration.
    if (t.count("BM_RoundTripOnLoop_Ours/0/real_time") && t.count("BM_RoundTrip_Reference/0/real_time"))
        std::printf("%-44s %6.2fx  (requests made on the owner's loop; same reading)\n",
                    "round trip, small, chained on the loop", t["BM_RoundTrip_Reference/0/real_time"] /
                                                               (t["BM_RoundTripOnLoop_Ours/0/real_time"] / kChain));
    benchmark::Shutdown();
    return 0;
}
