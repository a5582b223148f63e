#include <gtest/gtest.h>

#include "base/text_format.hpp"
#include "platform/window.hpp"

TEST(EventNames, OnlyNamesPass) {
    for (const char* good : {"brindle://status", "brindle://failed", "test:ping", "a-b_c/d"}) {
        EXPECT_TRUE(brindle::platform::valid_event_name(good)) << good;
    }
    for (const char* bad :
         {"", "with space", "quote\"", "x');alert(1);//", "line\nfeed", "caf\xC3\xA9", "<b>"}) {
        EXPECT_FALSE(brindle::platform::valid_event_name(bad)) << bad;
    }
    EXPECT_TRUE(brindle::platform::valid_event_name(std::string(256, 'a')));
    EXPECT_FALSE(brindle::platform::valid_event_name(std::string(257, 'a')));
}

TEST(TextFormat, FillsPlaceholdersInOrder) {
    using brindle::text::format;
    EXPECT_EQ(format("no placeholders"), "no placeholders");
    EXPECT_EQ(format("{} and {}", "a", std::string("b")), "a and b");
    EXPECT_EQ(format("{}:{}", std::size_t{7}, -3), "7:-3");
    EXPECT_EQ(format("{{{}}}", "x"), "{x}");
    EXPECT_EQ(format("{{}}"), "{}");
    EXPECT_EQ(format("path {}", std::filesystem::path("/a/b")), "path /a/b");
    // Surplus arguments are ignored; a missing one leaves its braces.
    EXPECT_EQ(format("{}", "a", "b"), "a");
    EXPECT_EQ(format("{} {}", "a"), "a {}");
}
