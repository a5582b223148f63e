#include "stack_text.hpp"

#include <gtest/gtest.h>

namespace brindle::stack_text {
namespace {

TEST(PortAndToken, ReadsTheTwoLines) {
    struct Case {
        std::string output;
        std::optional<std::uint16_t> port;
        std::string token;
    };
    const Case cases[] = {
        {"8711\nabc", 8711, "abc"},
        {"8711\r\n  tok en  \r\nignored\n", 8711, "tok en"},
        {"+8712\nt", 8712, "t"},
        {"65535\nt", 65535, "t"},
        // Not a port: the port stays as it was, the token is still read.
        {"70000\nkept", std::nullopt, "kept"},
        {"-1\nkept", std::nullopt, "kept"},
        {"port\nkept", std::nullopt, "kept"},
        {"87 10\nkept", std::nullopt, "kept"},
        {"", std::nullopt, ""},
        {"8713", 8713, ""},
        {"8713\n", 8713, ""},
        // White space is Unicode's: a no-break or em space around a line is trimmed too.
        {"8714\xC2\xA0\n\xE2\x80\x83tok\xE2\x80\x83", 8714, "tok"},
    };
    for (const auto& c : cases) {
        const auto got = parse_port_and_token(c.output);
        EXPECT_EQ(got.port, c.port) << c.output;
        EXPECT_EQ(got.token, c.token) << c.output;
    }
}

TEST(RunCount, AnythingButAnUnsignedNumberIsZero) {
    struct Case {
        std::string output;
        std::size_t count;
    };
    const Case cases[] = {
        {"0", 0},   {"1", 1},   {" 2\n", 2},
        {"+3", 3},  {"-1", 0},  {"", 0},
        {"two", 0}, {"1 2", 0}, {"99999999999999999999999", 0},  // too large for a machine word
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_run_count(c.output), c.count) << c.output;
    }
}

TEST(TunnelFailureReason, TakesTheLastNonBlankLineWithoutPrefixes) {
    struct Case {
        std::string stderr_text;
        std::string reason;
    };
    const Case cases[] = {
        {"Traceback\nboom\ntenant: no tunnel service is configured for this install\n\n  \n",
         "no tunnel service is configured for this install"},
        {"tenant: tenant: twice\r\n", "twice"},
        {"  spaced out  ", "spaced out"},
        {"", "the registration failed and said nothing"},
        {" \n\t\n", "the registration failed and said nothing"},
        // The line is trimmed first, so a bare "tenant: " keeps its word.
        {"tenant: ", "tenant:"},
        // A line of Unicode white space alone is blank.
        {"the reason\n\xC2\xA0\xE2\x80\x83\n", "the reason"},
        // Bytes that are not UTF-8 are replaced, so the status line is always text.
        {"tenant: bad \xFF\xFE"
         "byte\n",
         "bad \xEF\xBF\xBD\xEF\xBF\xBD"
         "byte"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tunnel_failure_reason(c.stderr_text), c.reason) << c.stderr_text;
    }
}

TEST(RunsInterruptedText, SingularOnlyForOne) {
    EXPECT_TRUE(runs_interrupted_text(1).starts_with("A run was interrupted"));
    EXPECT_TRUE(runs_interrupted_text(2).starts_with("Runs were interrupted"));
    EXPECT_TRUE(runs_interrupted_text(17).starts_with("Runs were interrupted"));
}

}  // namespace
}  // namespace brindle::stack_text
