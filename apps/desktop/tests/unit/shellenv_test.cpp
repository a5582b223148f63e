#include "shellenv.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>

#include "process_test_support.hpp"

namespace brindle::shellenv {
namespace {

namespace fs = std::filesystem;
using testing::kFixtures;
using testing::ScopedEnv;
using testing::TempDir;

TEST(LoginShell, ComesFromShellOrDefaultsToZsh) {
    const struct {
        std::optional<std::string> shell;
        fs::path expected;
    } cases[] = {
        {std::nullopt, "/bin/zsh"},
        {"/bin/bash", "/bin/bash"},
        // Empty is a value, not a missing one: nothing can be started from it.
        {"", ""},
        {"/opt/\xff/sh", "/bin/zsh"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("SHELL", c.shell);
        EXPECT_EQ(login_shell(), c.expected) << c.shell.value_or("(unset)");
    }
}

TEST(LoginPath, FixtureShells) {
    const struct {
        const char* shell;
        std::optional<std::string> expected;
    } cases[] = {
        // Greetings before and after, and white space around the PATH, are dropped.
        {"shell-greeting", "/opt/fake/bin:/usr/local/bin:/usr/bin:/bin"},
        // Called with exactly two arguments: the flags and the printf command line.
        {"shell-echo-args", "2|-ilc|printf '<marker>begin__%s<marker>end__' \"$PATH\""},
        // A start-up file that reads standard input gets end-of-file from the null device.
        {"shell-reads-stdin", "/from/stdin/test"},
        // Far more output than a pipe holds must not stall the shell until the deadline.
        {"shell-chatty", "/chatty/bin"},
        {"shell-empty-path", std::nullopt},
        {"shell-not-utf8", std::nullopt},
        {"shell-no-end-marker", std::nullopt},
        {"no-such-shell", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(login_path_from(kFixtures / c.shell), c.expected) << c.shell;
    }
}

TEST(LoginPath, ReadsShellFromEnvironment) {
    {
        ScopedEnv env("SHELL", (kFixtures / "shell-greeting").string());
        EXPECT_EQ(login_path(), "/opt/fake/bin:/usr/local/bin:/usr/bin:/bin");
    }
    {
        ScopedEnv env("SHELL", "");
        EXPECT_EQ(login_path(), std::nullopt);
    }
}

TEST(LoginPath, RealBashReadsTheUsersProfile) {
    if (!fs::exists("/bin/bash")) {
        GTEST_SKIP() << "no /bin/bash on this machine";
    }
    TempDir home;
    testing::write_file(home / ".bash_profile",
                        "echo 'Good morning from .bash_profile'\n"
                        "export PATH=\"/profile/bin:/usr/bin:/bin\"\n");
    ScopedEnv env("HOME", home.path().string());
    EXPECT_EQ(login_path_from("/bin/bash"), "/profile/bin:/usr/bin:/bin");
}

TEST(LoginPath, HangingShellIsKilledAtTheDeadline) {
    // Takes the full limit (about 8 seconds); only the outcome is checked.
    EXPECT_EQ(login_path_from(kFixtures / "shell-hangs"), std::nullopt);
}

class Which : public ::testing::Test {
  protected:
    void SetUp() override {
        auto exec = fs::perms::owner_all;
        testing::write_file(dir / "a/prog", "#!/bin/sh\n", exec);
        fs::create_directories(dir / "is-dir/prog");
        testing::write_file(dir / "not-exec/prog", "#!/bin/sh\n");
        fs::create_directories(dir / "dangling");
        fs::create_symlink(dir / "nowhere", dir / "dangling/prog");
        fs::create_directories(dir / "link");
        fs::create_symlink(dir / "a/prog", dir / "link/prog");
        testing::write_file(dir / "others-only/prog", "", fs::perms::others_exec);
    }
    std::string p(const char* sub) const { return (dir / sub).string(); }

    TempDir dir;
};

TEST_F(Which, SkipsWhatIsNotAnExecutableFile) {
    const struct {
        std::string search_path;
        std::optional<fs::path> expected;
    } cases[] = {
        {p("is-dir") + ":" + p("not-exec") + ":" + p("dangling") + ":" + p("a"), dir / "a/prog"},
        {p("is-dir") + ":" + p("not-exec") + ":" + p("dangling"), std::nullopt},
        // A link to an executable is accepted and returned as the link, not its target.
        {p("link") + ":" + p("a"), dir / "link/prog"},
        // Any of the three execute bits will do; who may run it is not checked.
        {p("others-only"), dir / "others-only/prog"},
        {p("missing") + ":" + p("a"), dir / "a/prog"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(which("prog", c.search_path), c.expected) << c.search_path;
    }
}

TEST_F(Which, EmptyPiecesNeverMeanTheCurrentDirectory) {
    auto old = fs::current_path();
    fs::current_path(dir / "a");
    auto found_empty = which("prog", "::" + p("not-exec") + ":");
    auto found_sh = which("sh", "::/usr/bin:");
    // A relative directory is searched relative to the working directory, and the result
    // stays relative.
    fs::current_path(dir.path());
    auto found_relative = which("prog", "a");
    fs::current_path(old);

    EXPECT_EQ(found_empty, std::nullopt);
    EXPECT_EQ(found_sh, fs::path("/usr/bin/sh"));
    EXPECT_EQ(found_relative, fs::path("a/prog"));
}

}  // namespace
}  // namespace brindle::shellenv
