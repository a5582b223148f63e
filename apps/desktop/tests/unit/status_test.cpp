#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "status.hpp"

namespace fs = std::filesystem;

namespace {

class LogLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home = fs::temp_directory_path() /
               ("brindle-log-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home);
    }
    void TearDown() override { fs::remove_all(home); }

    std::string log() const {
        std::ifstream in(home / ".brindle" / "logs" / "desktop.log", std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    fs::path home;
};

}  // namespace

TEST_F(LogLineTest, AppendsPrefixedLinesAndCreatesTheDirectory) {
    const std::pair<std::string, std::string> cases[] = {
        {"reading your shell's PATH", "desktop: reading your shell's PATH\n"},
        {"", "desktop: \n"},
        // A line with line feeds is written as it is, over several physical lines.
        {"first\nsecond", "desktop: first\nsecond\n"},
        {"quotes \" and \\ and <b>markup</b>", "desktop: quotes \" and \\ and <b>markup</b>\n"},
        {"\xE2\x80\xA8 and \xE2\x80\xA9 and é", "desktop: \xE2\x80\xA8 and \xE2\x80\xA9 and é\n"},
        {"bytes \xff\xfe stay", "desktop: bytes \xff\xfe stay\n"},
    };
    std::string expected;
    for (const auto& [line, record] : cases) {
        brindle::log_line_in(home, line);
        expected += record;
        EXPECT_EQ(log(), expected) << line;
    }
}

TEST_F(LogLineTest, NeverTruncatesWhatIsThere) {
    fs::create_directories(home / ".brindle" / "logs");
    std::ofstream(home / ".brindle" / "logs" / "desktop.log") << "launcher output\n";
    brindle::log_line_in(home, "one");
    EXPECT_EQ(log(), "launcher output\ndesktop: one\n");
}

TEST_F(LogLineTest, FailuresLoseTheLineSilently) {
    // A directory where the log file should be.
    fs::create_directories(home / ".brindle" / "logs" / "desktop.log");
    brindle::log_line_in(home, "lost");
    EXPECT_TRUE(fs::is_directory(home / ".brindle" / "logs" / "desktop.log"));

    // A file where the data directory should be.
    fs::remove_all(home / ".brindle");
    std::ofstream(home / ".brindle") << "";
    brindle::log_line_in(home, "lost too");
    EXPECT_TRUE(fs::is_regular_file(home / ".brindle"));

    // No home at all.
    brindle::log_line_in(home / "missing" / "nested", "created");
    EXPECT_TRUE(fs::exists(home / "missing" / "nested" / ".brindle" / "logs" / "desktop.log"));
}

TEST_F(LogLineTest, LinesFromManyThreadsStayWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i) {
                brindle::log_line_in(home, "thread " + std::to_string(t) + " line " +
                                               std::to_string(i) + std::string(200, 'x'));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    std::istringstream in(log());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        EXPECT_TRUE(line.starts_with("desktop: thread ")) << line;
        EXPECT_TRUE(line.ends_with(std::string(200, 'x'))) << line;
    }
    EXPECT_EQ(count, 400);
}

TEST(StatusPayload, IsAJsonStringOfTheExactText) {
    const std::string cases[] = {
        "plain",
        "quote \" backslash \\",
        "line\nfeed",
        "\xE2\x80\xA8\xE2\x80\xA9",
        "<img src=x onerror=alert(1)>",
        "</script>",
        "",
    };
    for (const std::string& text : cases) {
        nlohmann::json parsed = nlohmann::json::parse(brindle::json_string(text));
        ASSERT_TRUE(parsed.is_string());
        EXPECT_EQ(parsed.get<std::string>(), text);
    }
    // Bytes that are not UTF-8 cannot travel as JSON: they arrive replaced, not dropped.
    nlohmann::json parsed =
        nlohmann::json::parse(brindle::json_string("a\xff"
                                                   "b"));
    EXPECT_EQ(parsed.get<std::string>(),
              "a\xEF\xBF\xBD"
              "b");
}
