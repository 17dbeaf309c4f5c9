#include "service/session/Banners.h"
#include "service/session/SessionTestSupport.h"

namespace {

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new session_test::RootEnvironment);

using tarnwick::JsonRead::Compact;
using session_test::Parse;

const char* const kStart = R"({"a":{"text":"A","valid":true},"b":{"text":"B","valid":true}})";

} // namespace

TEST(Banners, UpdateTable)
{
    struct Case {
        const char* name;
        const char* message;
        const char* expected;
    };
    const Case cases[] = {
        {"complete set replaces", R"({"banners":{"c":{"text":"C","valid":false}}})", R"({"c":{"text":"C","valid":false}})"},
        {"complete set without banners empties", R"({"diff":false})", "{}"},
        {"complete set of wrong type empties", R"({"banners":[1,2]})", "{}"},
        {"diff adds and replaces whole", R"({"diff":true,"banners":{"a":{"valid":1,"url":"u"},"c":{"valid":true}}})",
         R"({"a":{"url":"u","valid":1},"b":{"text":"B","valid":true},"c":{"valid":true}})"},
        {"diff removes invalid and unflagged", R"({"diff":true,"banners":{"a":{"valid":false},"b":{"text":"x"},"z":null}})",
         "{}"},
        {"diff without banners keeps", R"({"diff":true})", kStart},
        {"diff with wrong type keeps", R"({"diff":1,"banners":"x"})", kStart},
        {"diff entry that is not an object goes", R"({"diff":true,"banners":{"a":7}})",
         R"({"b":{"text":"B","valid":true}})"},
    };
    for (const auto& c : cases) {
        tarnwick::Banners::Store store;
        tarnwick::Banners::Replace(store, Parse(kStart));
        tarnwick::Banners::Update(store, Parse(c.message));
        EXPECT_EQ(Compact(tarnwick::Banners::Get(store)), Compact(Parse(c.expected))) << c.name;
    }
}

TEST(Banners, SessionNotifiesGuisOnlyForAcceptedMessages)
{
    session_test::Calls calls;
    auto session = std::make_shared<session_test::TestSession>(tarnwick::Settings::User::Get("banners"), calls, 5000);
    calls.Take();

    session->UpdateBanners(Parse(R"({"diff":true,"banners":{"a":{"valid":true}}})"));
    session->UpdateBanners(Json::Value("not an object"));
    EXPECT_TRUE(calls.Take().empty()) << "a difference before login and a non-object change nothing";

    session->UpdateBanners(Parse(R"({"banners":{"a":{"text":"A"}}})"));
    session->LogIn("7", "srv");
    session->UpdateBanners(Parse(R"({"diff":true})"));
    EXPECT_EQ(calls.Take(), (std::vector<std::string>{R"(gui banner {"banners":{"a":{"text":"A"}}})",
                                                      R"(gui banner {"banners":{"a":{"text":"A"}}})"}));
    Json::Value copy;
    ASSERT_TRUE(session->ControlWantsBanners(copy));
    EXPECT_EQ(Compact(copy), R"({"banners":{"a":{"text":"A"}}})");
}
