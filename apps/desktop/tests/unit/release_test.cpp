#include "base/release.hpp"

#include <gtest/gtest.h>

namespace brindle::base {
namespace {

const std::vector<std::string> kKeys = {"linux-x86_64-app", "linux-x86_64"};

TEST(ReleaseManifest, ReadsOrRefusesEachMember) {
    struct Case {
        const char* json;
        const char* version;  // canonical, or nullptr when the manifest is invalid
        const char* error;    // the start of the error text
    };
    const Case cases[] = {
        // The plain form, with the top-level url and signature.
        {R"({"version":"1.2.3","url":"https://x/a.tar.gz","signature":"c2ln"})", "1.2.3", ""},
        // Leading "v" characters are ignored; "name" stands in for "version".
        {R"({"version":"vv2.0.0-rc.1","url":"u","signature":"s"})", "2.0.0-rc.1", ""},
        {R"({"name":"0.3.0","url":"u","signature":"s"})", "0.3.0", ""},
        // Optional members, checked only for their form.
        {R"({"version":"1.0.0","notes":"n","pub_date":"2026-12-15T09:30:00.5+01:00",
             "url":"u","signature":"s"})",
         "1.0.0", ""},
        {R"({"version":"1.0.0","pub_date":"yesterday","url":"u","signature":"s"})", nullptr,
         "invalid value for `pub_date`: "},
        {R"({"version":"1.0.0","pub_date":"2026-02-30T00:00:00Z","url":"u","signature":"s"})",
         nullptr, "invalid value for `pub_date`: "},
        // Without "platforms" both top-level members are required.
        {R"({"version":"1.0.0","signature":"s"})", nullptr,
         "the `url` field was not set on the updater response"},
        {R"({"version":"1.0.0","url":"u"})", nullptr,
         "the `signature` field was not set on the updater response"},
        // With "platforms", each entry needs both.
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u"}}})", nullptr,
         "the `signature` field was not set on the updater response"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})", "1.0.0",
         ""},
        {R"({"version":"one","url":"u","signature":"s"})", nullptr, "invalid value for `version`"},
        {R"({"url":"u","signature":"s"})", nullptr, "the `version` field was not set"},
        {R"(not json)", nullptr, "the release JSON could not be read"},
        {R"([1])", nullptr, "the release JSON is not an object"},
    };
    for (const Case& c : cases) {
        auto manifest = parse_manifest(c.json);
        if (c.version != nullptr) {
            ASSERT_TRUE(manifest.has_value()) << c.json << ": " << manifest.error();
            EXPECT_EQ(manifest->version.to_string(), c.version) << c.json;
        } else {
            ASSERT_FALSE(manifest.has_value()) << c.json;
            EXPECT_TRUE(manifest.error().starts_with(c.error))
                << c.json << ": " << manifest.error();
        }
    }
}

TEST(ReleaseManifest, PicksThePlatformEntryInOrder) {
    struct Case {
        const char* platforms;
        const char* url;  // nullptr: no entry
    };
    const Case cases[] = {
        {R"({"linux-x86_64-app":{"url":"app","signature":"s"},
             "linux-x86_64":{"url":"plain","signature":"s"}})",
         "app"},
        {R"({"linux-x86_64":{"url":"plain","signature":"s"}})", "plain"},
        // Another platform's archive is never installed here.
        {R"({"darwin-aarch64-app":{"url":"mac","signature":"s"}})", nullptr},
        {R"({})", nullptr},
    };
    for (const Case& c : cases) {
        const std::string json =
            std::string(R"({"version":"1.0.0","platforms":)") + c.platforms + "}";
        auto manifest = parse_manifest(json);
        ASSERT_TRUE(manifest.has_value()) << manifest.error();
        auto entry = platform_entry(*manifest, kKeys);
        if (c.url != nullptr) {
            ASSERT_TRUE(entry.has_value()) << entry.error();
            EXPECT_EQ(entry->url, c.url);
        } else {
            ASSERT_FALSE(entry.has_value());
            EXPECT_EQ(entry.error(),
                      "the platform `linux-x86_64-app` was not found in the response `platforms` "
                      "object");
        }
    }
    auto plain = parse_manifest(R"({"version":"1.0.0","url":"top","signature":"s"})");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(platform_entry(*plain, kKeys)->url, "top");
}

TEST(ReleaseVersionRule, OnlyAStrictlyGreaterVersionIsAnUpdate) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    const Case cases[] = {
        {"0.2.1", "0.2.0", true},
        {"1.0.0", "0.9.9", true},
        {"0.10.0", "0.9.0", true},
        {"0.2.0", "0.2.0", false},
        {"0.1.9", "0.2.0", false},
        {"0.2.0+build.7", "0.2.0", false},
        // A pre-release is lower than its release, and never replaces it.
        {"0.3.0-rc.1", "0.3.0", false},
        {"0.3.0-rc.1", "0.2.0", true},
        {"0.3.0", "0.3.0-rc.1", true},
        {"0.3.0-rc.10", "0.3.0-rc.9", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_newer(*Version::parse(c.candidate), *Version::parse(c.current)), c.newer)
            << c.candidate << " over " << c.current;
    }
}

TEST(ReleaseSignedComment, MustNameTheManifestsVersionAndTheArchive) {
    const std::string name = "brindle-0.3.0-linux-x86_64.tar.gz";
    struct Case {
        const char* comment;  // the trusted comment the signature vouches for
        const char* claimed;  // the version the manifest claims
        bool accepted;
    };
    const Case cases[] = {
        {"Brindle 0.3.0 brindle-0.3.0-linux-x86_64.tar.gz", "0.3.0", true},
        // A leading "v", as a manifest may have it, names the same version.
        {"Brindle v0.3.0 brindle-0.3.0-linux-x86_64.tar.gz", "0.3.0", true},
        // An old signed release under a newer manifest version: the rollback.
        {"Brindle 0.1.0 brindle-0.1.0-linux-x86_64.tar.gz", "99.0.0", false},
        {"Brindle 0.1.0 brindle-0.3.0-linux-x86_64.tar.gz", "0.3.0", false},
        // The right version, another archive's signature.
        {"Brindle 0.3.0 brindle-0.3.0-darwin.tar.gz", "0.3.0", false},
        // minisign's own default comment, as releases signed before carried it.
        {"timestamp:1765000000\tfile:brindle-0.3.0-linux-x86_64.tar.gz", "0.3.0", false},
        {"Brindle 0.3.0", "0.3.0", false},
        {"Brindle 0.3.0 brindle-0.3.0-linux-x86_64.tar.gz extra", "0.3.0", false},
        {"brindle 0.3.0 brindle-0.3.0-linux-x86_64.tar.gz", "0.3.0", false},
        {"", "0.3.0", false},
    };
    for (const Case& c : cases) {
        auto checked = check_signed_release(c.comment, *Version::parse(c.claimed), name);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.comment;
        if (!c.accepted && !checked) {
            EXPECT_EQ(checked.error(), std::string("the signed release is ") + c.comment);
        }
    }
    EXPECT_EQ(url_file_name("https://example.com/downloads/" + name + "?sig=1#x"), name);
    EXPECT_EQ(url_file_name("https://example.com"), "");
    EXPECT_EQ(url_file_name("https://example.com/a/"), "");
}

}  // namespace
}  // namespace brindle::base
