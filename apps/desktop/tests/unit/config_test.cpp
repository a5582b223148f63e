#include <gtest/gtest.h>

#include <pthread.h>

#include "application.hpp"
#include "base/semver.hpp"
#include "config.hpp"
#include "platform/app.hpp"
#include "platform/facilities.hpp"

using brindle::base::Version;

TEST(Configuration, SplashWindowAndIdentity) {
    auto context = brindle::generate_context();
    ASSERT_TRUE(context.has_value()) << context.error();
    EXPECT_EQ(context->product_name, "Brindle");
    EXPECT_EQ(context->version.to_string(), "0.2.0");
    EXPECT_EQ(context->identifier, "com.brindle.desktop");
    ASSERT_EQ(context->windows.size(), 1u);
    const auto& splash = context->windows[0];
    EXPECT_EQ(splash.label, "splash");
    EXPECT_EQ(splash.page, "splash.html");
    EXPECT_EQ(splash.title, "Brindle");
    EXPECT_EQ(splash.inner_size.width, 620.0);
    EXPECT_EQ(splash.inner_size.height, 380.0);
    EXPECT_TRUE(splash.centered);
    EXPECT_FALSE(splash.resizable);
    EXPECT_FALSE(splash.min_size.has_value());
    EXPECT_TRUE(splash.init_script.empty());
    EXPECT_EQ(context->icon_png.substr(1, 3), "PNG");
}

TEST(Configuration, PermissionsByWindowLabel) {
    auto context = brindle::generate_context();
    using Set = std::set<std::string>;
    const brindle::platform::Permissions expected = {
        {"splash", Set{"event.listen", "event.unlisten", "event.emit", "event.emit_to"}},
        {"board", Set{"process.relaunch"}},
    };
    EXPECT_EQ(context->permissions, expected);
}

TEST(Configuration, AssetsAreServedFromTheTable) {
    auto context = brindle::generate_context();
    auto splash = context->assets("/splash.html");
    ASSERT_TRUE(splash.has_value());
    EXPECT_EQ(splash->content_type, "text/html");
    EXPECT_NE(splash->bytes.find("Brindle"), std::string::npos);
    EXPECT_EQ(context->assets("/worker")->bytes, context->assets("/index.html")->bytes);
}

TEST(Configuration, UpdaterSettingsComeFromTheBuild) {
    auto context = brindle::generate_context_from(
        "0.2.0", "https://a.example/downloads/latest.json;https://b.example/latest.json", "a2V5");
    ASSERT_TRUE(context.has_value());
    const auto& updater = context->facility_settings.at("updater");
    EXPECT_EQ(updater.at("endpoints"),
              nlohmann::json::array(
                  {"https://a.example/downloads/latest.json", "https://b.example/latest.json"}));
    EXPECT_EQ(updater.at("pubkey"), "a2V5");

    // A development build carries none.
    auto dev = brindle::generate_context_from("0.2.0", "", "");
    EXPECT_EQ(dev->facility_settings.at("updater").at("endpoints"), nlohmann::json::array());
    EXPECT_EQ(dev->facility_settings.at("updater").at("pubkey"), "");

    EXPECT_FALSE(brindle::generate_context_from("not a version", "", "").has_value());
}

TEST(Configuration, UpdaterFacilityRefusesUnsafeSettings) {
    auto facility = brindle::platform::updater_facility();
    using nlohmann::json;
    EXPECT_TRUE(facility.init(json{{"endpoints", json::array()}, {"pubkey", ""}}).has_value());
    EXPECT_TRUE(facility.init(json{{"endpoints", {"https://x.example/l.json"}}}).has_value());
    EXPECT_FALSE(facility.init(json{{"endpoints", {"http://x.example/l.json"}}}).has_value());
    EXPECT_FALSE(facility.init(json{{"endpoints", "https://x.example"}}).has_value());
    EXPECT_FALSE(facility.init(json{{"pubkey", 5}}).has_value());
    EXPECT_TRUE(facility.commands.empty());  // pages get no updater command
}

TEST(Configuration, ContextBuildsOnAn8MiBStack) {
    // The application's own wrapper: the configuration it makes is the compiled one.
    const auto context = brindle::context_on_big_stack();
    ASSERT_EQ(context.windows.size(), 1u);
    EXPECT_EQ(context.windows[0].label, "splash");

    // And the thread it makes has the stack it asks for.
    std::size_t stack = 0;
    ASSERT_TRUE(brindle::run_on_stack(brindle::kContextStackSize, [&stack] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }));
    EXPECT_EQ(stack, brindle::kContextStackSize);
}

TEST(SemanticVersion, ParsesAndOrders) {
    const std::pair<const char*, const char*> ordered[] = {
        {"0.2.0", "0.2.1"},
        {"0.2.0", "0.10.0"},
        {"1.0.0-alpha", "1.0.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-rc.1", "1.0.0"},
        {"0.9.9", "1.0.0"},
    };
    for (const auto& [low, high] : ordered) {
        auto a = Version::parse(low);
        auto b = Version::parse(high);
        ASSERT_TRUE(a && b) << low << " " << high;
        EXPECT_LT(*a, *b) << low << " < " << high;
    }
    EXPECT_EQ(*Version::parse("1.2.3+build.5"), *Version::parse("1.2.3"));
    EXPECT_EQ(Version::parse("1.2.3-rc.1+b7")->to_string(), "1.2.3-rc.1+b7");
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01",
                            "1.2.3+", "-1.2.3", "1.2.3-a..b", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(Version::parse(bad).has_value()) << bad;
    }
}

TEST(ManagedState, ASecondValueOfOneTypeIsFatal) {
    struct Thing {
        int n = 0;
    };
    EXPECT_EXIT(
        {
            brindle::platform::Builder builder;
            builder.manage<Thing>();
            builder.manage<Thing>();
        },
        ::testing::ExitedWithCode(101), "state for type '.*Thing' is already being managed");
}
