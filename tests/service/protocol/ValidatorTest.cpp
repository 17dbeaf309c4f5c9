/*
 * Exercises the protocol validator through CollectErrors, which returns the finding texts for a
 * JSON value against a schema, each prefixed with the schema path. Table tests parse JSON text and
 * compare the exact list of texts. They cover the hello and goodbye schemas, integer ranges beyond
 * 32 bits, nested objects, arrays and maps, the error member, and input that is not an object. A
 * seeded random run checks ordering rules over thousands of generated values. A threaded run
 * checks that one shared schema gives the same results from several threads.
 */
#include "service/protocol/Validator.h"

#include "service/protocol/Schemas.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

namespace v = tarnwick::protocolv3::validate;
using Texts = std::vector<std::string>;

namespace {

// Throws instead of returning null on malformed text, so a typo in a table fails the test rather
// than quietly validating a null value.
Json::Value Parse(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        throw std::runtime_error("bad JSON in test: " + text + ": " + errors);
    return value;
}

struct Case {
    const char* message;
    Texts expected;
};

// Compares the whole list of texts, so both the order and the count of findings matter. Each case
// is traced by its JSON text.
void RunTable(const v::Schema& schema, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(v::CollectErrors(Parse(c.message), schema), c.expected);
    }
}

} // namespace

// The number after "wrong type:" follows JsonCpp's ValueType order: 0 null, 1 int, 2 uint, 3 real,
// 4 string, 5 boolean, 6 array, 7 object. For example, "proto":"3" gives 4. A real with an
// integral value such as 3.0 passes as an integer, while 3.5 does not.
TEST(HelloSchema, Findings)
{
    RunTable(tarnwick::protocolv3::HelloSchema(), {
        {R"({"cmd":"hello","tag":"t1","proto":3,"ping":10})", {}},
        {"null", {"/hello: empty object"}},
        {"{}", {"/hello: empty object"}},
        {"[]", {"/hello: empty object"}},
        // Once one text is recorded the range of "proto" is no longer examined.
        {R"({"cmd":"hello","proto":2,"ping":10})", {"/hello: missing meta <tag>"}},
        {R"({"cmd":"hello","tag":"t","proto":2,"ping":10})", {"/hello: protocol minValue violation: 2 < 3"}},
        {R"({"cmd":"hello","tag":"t","proto":4,"ping":10})", {"/hello: protocol maxValue violation: 4 > 3"}},
        {R"({"cmd":"hello","tag":"t","proto":"3","ping":10})", {"/hello: protocol has wrong type: 4"}},
        {R"({"cmd":"hello","tag":"t","proto":3.0,"ping":10})", {}},
        {R"({"cmd":"hello","tag":"t","proto":3.5,"ping":10})", {"/hello: protocol has wrong type: 3"}},
        {R"({"cmd":"hello","tag":"t"})",
         {"/hello: protocol is missing (key 'proto')", "/hello: ping is missing (key 'ping')"}},
        {R"({"cmd":"hello","tag":"t","proto":null,"ping":1})", {"/hello: protocol has wrong type: 0"}},
        {R"({"cmd":"hello","tag":"t","proto":true,"ping":1})", {"/hello: protocol has wrong type: 5"}},
        {R"({"cmd":"hello","tag":-5,"proto":3,"ping":1})", {"/hello: tag has wrong type: 1"}},
        {R"({"cmd":"hello","tag":"","proto":3,"ping":1})", {"/hello: tag is empty"}},
        {R"({"tag":"t","proto":3,"ping":1})", {"/hello: missing meta <cmd>"}},
        {R"({"cmd":"","tag":"t","proto":3,"ping":1})", {"/hello: cmd is empty"}},
        {R"({"cmd":["hello"],"tag":"t","proto":3,"ping":1})", {"/hello: cmd has wrong type: 6"}},
        // The path keeps the schema's name whatever "cmd" says.
        {R"({"cmd":"Hello","tag":"t","proto":3,"ping":1})", {"/hello: wrong command Hello"}},
        // A missing member is still reported after an earlier text, a bad value is not.
        {R"({"cmd":"x","tag":"","proto":99})",
         {"/hello: wrong command x", "/hello: tag is empty", "/hello: ping is missing (key 'ping')"}},
        {R"({"cmd":"hello","tag":"t","proto":3,"ping":{}})", {"/hello: ping has wrong type: 7"}},
    });

    // The binary codec gives unsigned integers their own type.
    Json::Value m = Parse(R"({"cmd":"hello","proto":3,"ping":1})");
    // Parsed JSON yields signed integers, so Json::Value(5u) is needed to reach the uint type (2).
    // That type is rejected for a string member.
    m["tag"] = Json::Value(5u);
    EXPECT_EQ(v::CollectErrors(m, tarnwick::protocolv3::HelloSchema()), Texts{"/hello: tag has wrong type: 2"});
    m["tag"] = "t";
    m["proto"] = Json::Value(3u);
    // 1 << 40 is 1099511627776. With no bounds of its own, ping is held to the 32-bit maximum of
    // 2147483647.
    m["ping"] = Json::Value(Json::UInt64(1) << 40);
    EXPECT_EQ(v::CollectErrors(m, tarnwick::protocolv3::HelloSchema()),
              Texts{"/hello: ping maxValue violation: 1099511627776 > 2147483647"});
}

// The case with "reason":7 and no tag reports only the missing tag. After the first text, the
// wrong type of reason goes unexamined, but a missing reason is still reported.
TEST(GoodbyeSchema, Findings)
{
    RunTable(tarnwick::protocolv3::GoodbyeSchema(), {
        {R"({"cmd":"goodbye","tag":"t","reason":"bye"})", {}},
        {R"({"cmd":"goodbye","tag":"t","reason":""})", {"/goodbye: reason is empty"}},
        {R"({"cmd":"goodbye","tag":"t"})", {"/goodbye: reason is missing (key 'reason')"}},
        {R"({"cmd":"goodbye","reason":""})", {"/goodbye: missing meta <tag>"}},
        {R"({"cmd":"goodbye","reason":7})", {"/goodbye: missing meta <tag>"}},
        {R"({"cmd":"goodbye"})",
         {"/goodbye: missing meta <tag>", "/goodbye: reason is missing (key 'reason')"}},
        {R"({"cmd":"goodbye","tag":"t","reason":7})", {"/goodbye: reason has wrong type: 1"}},
    });
}

// An integer beyond 32 bits must not pass by being cut to its low bits
// (2^32 + 3 would otherwise read as 3 and satisfy "proto").
TEST(IntCheck, WideValuesAreNotTruncated)
{
    // The real 4294967299.0 is compared as the integer 4294967299. The real 1e19 fits in 64
    // unsigned bits, so it is treated as the integer 10000000000000000000. 1.8446744073709552e19
    // is 2^64 as a double and falls outside that range.
    RunTable(tarnwick::protocolv3::HelloSchema(), {
        {R"({"cmd":"hello","tag":"t","proto":4294967299,"ping":1})",
         {"/hello: protocol maxValue violation: 4294967299 > 3"}},
        {R"({"cmd":"hello","tag":"t","proto":-4294967293,"ping":1})",
         {"/hello: protocol minValue violation: -4294967293 < 3"}},
        {R"({"cmd":"hello","tag":"t","proto":4294967299.0,"ping":1})",
         {"/hello: protocol maxValue violation: 4294967299 > 3"}},
        // Without bounds of its own, the 32-bit range bounds the value.
        {R"({"cmd":"hello","tag":"t","proto":3,"ping":2147483647})", {}},
        {R"({"cmd":"hello","tag":"t","proto":3,"ping":-2147483648})", {}},
        {R"({"cmd":"hello","tag":"t","proto":3,"ping":2147483648})",
         {"/hello: ping maxValue violation: 2147483648 > 2147483647"}},
        {R"({"cmd":"hello","tag":"t","proto":3,"ping":-2147483649})",
         {"/hello: ping minValue violation: -2147483649 < -2147483648"}},
        {R"({"cmd":"hello","tag":"t","proto":3,"ping":18446744073709551615})",
         {"/hello: ping maxValue violation: 18446744073709551615 > 2147483647"}},
        {R"({"cmd":"hello","tag":"t","proto":3,"ping":-9223372036854775808})",
         {"/hello: ping minValue violation: -9223372036854775808 < -2147483648"}},
        {R"({"cmd":"hello","tag":"t","proto":3,"ping":1e19})",
         {"/hello: ping maxValue violation: 10000000000000000000 > 2147483647"}},
        // 2^64 and beyond fail the integer test itself.
        {R"({"cmd":"hello","tag":"t","proto":3,"ping":1.8446744073709552e19})", {"/hello: ping has wrong type: 3"}},
        {R"({"cmd":"hello","tag":"t","proto":3,"ping":-1e300})", {"/hello: ping has wrong type: 3"}},
    });

    // Worked cases for the enum: 4294967297 is 2^32 + 1 and -4294967293 is -2^32 + 3. Cut to 32
    // bits they would read as 1 and 3, both allowed values, so both must be reported as invalid.
    v::Schema schema("x");
    schema.Add(v::IntEnum({1, 3}), "mode", "mode");
    RunTable(schema, {
        {R"({"cmd":"x","tag":"t","mode":3})", {}},
        {R"({"cmd":"x","tag":"t","mode":2})", {"/x: mode has invalid value: 2"}},
        {R"({"cmd":"x","tag":"t","mode":4294967297})", {"/x: mode has invalid value: 4294967297"}},
        {R"({"cmd":"x","tag":"t","mode":-4294967293})", {"/x: mode has invalid value: -4294967293"}},
        {R"({"cmd":"x","tag":"t","mode":"1"})", {"/x: mode has wrong type: 4"}},
    });
}

// A schema that uses every kind of check, nested, to show the paths.
TEST(Validator, NestedChecksAndPaths)
{
    // As the tables show, label is required but may be the empty string, while flag, whose third
    // argument is true, may be absent.
    auto inner = std::make_shared<v::Member<v::String>>("label", "l", false, v::String(true));
    auto flag = std::make_shared<v::Member<v::Bool>>("flag", "f", true, v::Bool());
    v::Object device("device", {inner, flag});

    v::Schema schema("conn");
    // Per the cases below, ports must be a non-empty array of integers from 0 to 9 with no size
    // limit; states may be an empty map of "on" or "off"; pair must hold exactly two values of any
    // type; and opt is optional.
    schema.Add(device, "dev", "dev")
        .Add(v::Array<v::Int>(false, -1, v::Int(0, 9)), "ports", "ports")
        .Add(v::Map<v::StringEnum>(true, v::StringEnum({"on", "off"})), "states", "states")
        .Add(v::AnyArray(true, 2), "pair", "pair")
        .Add(v::Int(), "opt", "opt", true);

    // The passing message relies on the allowances above: an empty label, no flag, an empty states
    // map, mixed types in pair, and no opt.
    const char* good = R"({"cmd":"conn","tag":"t","dev":{"l":""},"ports":[1,2],"states":{},"pair":[1,"a"]})";
    // Findings inside a nested object carry the object's name in the path (/conn/device). An empty
    // object gets its own "empty object" text instead of a missing-member finding.
    RunTable(schema, {
        {good, {}},
        {R"({"cmd":"conn","tag":"t","dev":{"l":"a","f":1},"ports":[1],"states":{},"pair":[1,2]})",
         {"/conn/device: flag has wrong type: 1"}},
        {R"({"cmd":"conn","tag":"t","dev":{"x":1},"ports":[1],"states":{},"pair":[1,2]})",
         {"/conn/device: label is missing (key 'l')"}},
        {R"({"cmd":"conn","tag":"t","dev":{},"ports":[1],"states":{},"pair":[1,2]})",
         {"/conn: dev is empty object (device)"}},
        {R"({"cmd":"conn","tag":"t","dev":[1],"ports":[1],"states":{},"pair":[1,2]})",
         {"/conn: dev has wrong type: 6"}},
        // Only the first bad element is reported.
        {R"({"cmd":"conn","tag":"t","dev":{"l":""},"ports":[1,10,"a"],"states":{},"pair":[1,2]})",
         {"/conn/ports: #1 maxValue violation: 10 > 9"}},
        {R"({"cmd":"conn","tag":"t","dev":{"l":""},"ports":[],"states":{},"pair":[1,2]})",
         {"/conn: ports is empty"}},
        // Map members are visited in ascending key order.
        {R"({"cmd":"conn","tag":"t","dev":{"l":""},"ports":[0],"states":{"b":"up","a":"down"},"pair":[1,2]})",
         {"/conn/states: key: a has invalid value: down"}},
        {R"({"cmd":"conn","tag":"t","dev":{"l":""},"ports":[0],"states":[],"pair":[1,2]})",
         {"/conn: states has wrong type: 6"}},
        {R"({"cmd":"conn","tag":"t","dev":{"l":""},"ports":[0],"states":{},"pair":[1]})",
         {"/conn: pair should be size of 2"}},
        {R"({"cmd":"conn","tag":"t","dev":{"l":""},"ports":[0],"states":{},"pair":[1,2],"opt":"a"})",
         {"/conn: opt has wrong type: 4"}},
    });
}

// A bad member inside an element object is reported under /list/nodes/node with no index. An
// element that is not an object is reported under /list/nodes with its zero-based index, here #1
// for the second element.
TEST(Validator, ArrayOfObjectsReportsUnderArrayName)
{
    auto id = std::make_shared<v::Member<v::String>>("id", "id", false, v::String());
    v::Schema schema("list");
    schema.Add(v::Array<v::Object>(true, -1, v::Object("node", {id})), "nodes", "nodes");
    RunTable(schema, {
        {R"({"cmd":"list","tag":"t","nodes":[{"id":"a"},{"id":""}]})", {"/list/nodes/node: id is empty"}},
        {R"({"cmd":"list","tag":"t","nodes":[{"id":"a"},5]})", {"/list/nodes: #1 has wrong type: 1"}},
    });
}

// A non-empty valid set admits only its exact, case-sensitive entries. An empty valid set with an
// invalid set admits everything except the listed values. A missing err is a meta finding.
TEST(Validator, ErrorMember)
{
    v::Schema schema("answer");
    schema.Add(std::make_shared<v::Error>(std::set<std::string>{"ok", "busy"}, std::set<std::string>{}));
    v::Schema refusing("answer");
    refusing.Add(std::make_shared<v::Error>(std::set<std::string>{}, std::set<std::string>{"fatal"}));

    RunTable(schema, {
        {R"({"cmd":"answer","tag":"t","err":"ok"})", {}},
        {R"({"cmd":"answer","tag":"t","err":"OK"})", {"/answer: error is not in valid set: OK"}},
        {R"({"cmd":"answer","tag":"t"})", {"/answer: missing meta <err>"}},
        {R"({"cmd":"answer","tag":"t","err":1})", {"/answer: err has wrong type: 1"}},
    });
    RunTable(refusing, {
        {R"({"cmd":"answer","tag":"t","err":"other"})", {}},
        {R"({"cmd":"answer","tag":"t","err":"fatal"})", {"/answer: error is in invalid set: fatal"}},
    });

    // Constructing an Error whose sets share a value throws invalid_argument with the fixed
    // message checked below.
    try {
        v::Error overlapping({"a", "b"}, {"b"});
        FAIL() << "overlapping sets accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "valid and invalid sets overlap");
    }
}

// A peer can send any JSON; values that are not objects have no members and
// must not make the validator throw.
TEST(Validator, MessagesThatAreNotObjects)
{
    // Every non-object value gives the same four texts: the meta members first, then the
    // parameters in schema order.
    const Texts expected{"/hello: missing meta <cmd>", "/hello: missing meta <tag>",
                         "/hello: protocol is missing (key 'proto')", "/hello: ping is missing (key 'ping')"};
    for (const char* text : {"[1,2]", "\"hello\"", "42", "true"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(v::CollectErrors(Parse(text), tarnwick::protocolv3::HelloSchema()), expected);
    }
}

namespace {

// Produces a random JSON value. Below depth 4 any of the eight kinds may be chosen; from depth 4
// only the six scalar kinds are, so the recursion always ends. Arrays hold up to 3 elements and
// objects up to 4 members. Keys come from names the schemas use, so members that a schema checks
// do appear.
Json::Value RandomValue(std::mt19937& rng, int depth)
{
    static const char* keys[] = {"cmd", "tag", "dev", "ports", "states", "l", "f", "pair", "opt", "a"};
    switch (rng() % (depth > 3 ? 6 : 8)) {
    case 0:
        return Json::Value();
    case 1:
        // Each rng() is below 2^32, so the result spans roughly -2^44 to 2^32 and often falls
        // outside 32 bits.
        return Json::Value(static_cast<Json::Int64>(rng()) - static_cast<Json::Int64>(rng()) * 4096);
    case 2:
        // Gives multiples of 2^33, with overflowing high bits dropped by the unsigned shift. Apart
        // from 0, none of these fit in 32 bits.
        return Json::Value(static_cast<Json::UInt64>(rng()) << 33);
    case 3:
        // Reals are multiples of 1/7 between -1000/7 and 999/7, so most are not integral.
        return Json::Value(static_cast<double>(static_cast<int>(rng() % 2000) - 1000) / 7.0);
    case 4:
        // Two draws in three give a key name; the rest give the empty string, which exercises the
        // "is empty" checks.
        return Json::Value(rng() % 3 ? std::string(keys[rng() % 10]) : std::string());
    case 5:
        return Json::Value(rng() % 2 == 0);
    case 6: {
        Json::Value a(Json::arrayValue);
        for (unsigned i = rng() % 4; i > 0; --i)
            a.append(RandomValue(rng, depth + 1));
        return a;
    }
    default: {
        Json::Value o(Json::objectValue);
        for (unsigned i = rng() % 5; i > 0; --i)
            o[keys[rng() % 10]] = RandomValue(rng, depth + 1);
        return o;
    }
    }
}

} // namespace

// Arbitrary values against a schema with every kind of check: the
// validation completes, every text is under the command's path, and the
// texts after the first only report missing members.
TEST(Validator, ArbitraryValues)
{
    // Unlike the earlier nested test, flag is required here, so more members can be missing.
    auto inner = std::make_shared<v::Member<v::String>>("label", "l", false, v::String(true));
    auto flag = std::make_shared<v::Member<v::Bool>>("flag", "f", false, v::Bool());
    v::Schema schema("cmd");
    schema.Add(v::Object("device", {inner, flag}), "dev", "dev")
        .Add(v::Array<v::Array<v::IntEnum>>(false, -1, v::Array<v::IntEnum>(true, -1, v::IntEnum({1, 2}))),
             "ports", "ports")
        .Add(v::Map<v::StringEnum>(false, v::StringEnum({"cmd"})), "states", "states")
        .Add(std::make_shared<v::Error>(std::set<std::string>{"tag"}, std::set<std::string>{}));

    // A fixed seed makes every run generate the same 5000 values, so any failure can be
    // reproduced.
    std::mt19937 rng(20240521);
    for (int i = 0; i < 5000; ++i) {
        Json::Value message = RandomValue(rng, 0);
        // Half of the objects get the matching command, so validation gets past "wrong command"
        // and reaches the parameters.
        if (message.isObject() && rng() % 2)
            message["cmd"] = "cmd";
        Texts texts = v::CollectErrors(message, schema);
        for (size_t k = 0; k < texts.size(); ++k) {
            // Every text must sit under the schema's path, however deeply the bad value is nested.
            ASSERT_EQ(texts[k].rfind("/cmd", 0), 0u) << texts[k];
            // The first text may be anything, and missing-member texts may follow it. Every other
            // later text has to be checked below.
            if (k == 0 || texts[k].find("is missing (key") != std::string::npos)
                continue;
            // Meta checks of the command members run whatever came before;
            // no value of a parameter is examined after the first text.
            bool meta = false;
            // Any other later text must come from the checks on cmd, tag or err, or be a command
            // mismatch. A finding about a parameter's value after the first text fails the test.
            for (const char* head : {"missing meta", "cmd ", "tag ", "err ", "error ", "wrong command"})
                meta = meta || texts[k].rfind(std::string("/cmd: ") + head, 0) == 0;
            ASSERT_TRUE(meta) << texts[k];
        }
        // Caps the number of findings any single message can produce.
        ASSERT_LE(texts.size(), 7u);
    }
}

// Schemas are shared read-only; each validation has its own context.
TEST(Validator, ConcurrentValidations)
{
    // Both messages are const and shared by all threads; only the schema call and its result
    // belong to each call.
    const Json::Value bad = Parse(R"({"cmd":"hello","tag":"t","proto":2,"ping":1})");
    const Json::Value good = Parse(R"({"cmd":"hello","tag":"t","proto":3,"ping":1})");
    std::vector<std::thread> threads;
    // The threads count disagreements instead of asserting, and the count is checked once after
    // every thread has joined.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                if (v::CollectErrors(bad, tarnwick::protocolv3::HelloSchema()) !=
                    Texts{"/hello: protocol minValue violation: 2 < 3"})
                    ++mismatches;
                if (!v::CollectErrors(good, tarnwick::protocolv3::HelloSchema()).empty())
                    ++mismatches;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
}
