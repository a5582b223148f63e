#include "base/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/install.hpp"
#include "update_test_support.hpp"

namespace brindle::base {
namespace {

namespace fs = std::filesystem;
using testing::make_tar;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(ReleaseArchive, UnpacksBelowTheTopDirectoryAndRefusesWhatWouldLeaveIt) {
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        const char* error;  // the start of the error text; nullptr when it unpacks
    };
    const Case cases[] = {
        {"a release",
         {"dir:brindle", "dir:brindle/bin", "file:brindle/bin/brindle:B",
          "symlink:brindle/resources/link:../bin/brindle",
          "hardlink:brindle/copy:brindle/bin/brindle"},
         nullptr},
        {"a parent component",
         {"file:brindle/../../escaped:x"},
         "the archive holds an unsafe path"},
        {"a parent component after the top",
         {"file:brindle/bin/../../x:x"},
         "the archive holds an unsafe path"},
        {"an absolute path", {"file:/tmp/brindle-absolute:x"}, "the archive holds an unsafe path"},
        {"an absolute link",
         {"symlink:brindle/etc:/etc"},
         "the archive holds a link pointing outside"},
        {"a link climbing out",
         {"symlink:brindle/bin/up:../../.."},
         "the archive holds a link pointing outside"},
        {"a hard link to outside",
         {"hardlink:brindle/pw:/etc/passwd"},
         "the archive holds a link pointing outside"},
        {"a device-like entry", {"fifo:brindle/pipe"}, "the archive holds an entry that is not"},
        {"nothing at all", {}, "the archive is empty"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        make_tar(dir / "r.tar.gz", c.entries);
        fs::create_directory(dir / "out");
        auto unpacked = unpack_tar_gz(read_file(dir / "r.tar.gz"), dir / "out");
        if (c.error == nullptr) {
            ASSERT_TRUE(unpacked.has_value()) << c.what << ": " << unpacked.error();
            EXPECT_EQ(read_file(dir / "out/bin/brindle"), "B");
            EXPECT_EQ(read_file(dir / "out/copy"), "B");
            EXPECT_EQ(fs::read_symlink(dir / "out/resources/link"), "../bin/brindle");
        } else {
            ASSERT_FALSE(unpacked.has_value()) << c.what;
            EXPECT_TRUE(unpacked.error().starts_with(c.error))
                << c.what << ": " << unpacked.error();
        }
        EXPECT_FALSE(fs::exists("/tmp/brindle-absolute")) << c.what;
        EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escaped")) << c.what;
    }
}

TEST(ReleaseArchive, RefusesATruncatedArchive) {
    TempDir dir;
    std::string big(60000, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>('a' + (i * i * 7919 + i / 3) % 26);
    }
    make_tar(dir / "r.tar.gz", {"dir:brindle", "file:brindle/big:" + big});
    const std::string bytes = read_file(dir / "r.tar.gz");
    fs::create_directory(dir / "out");
    auto unpacked = unpack_tar_gz(bytes.substr(0, bytes.size() / 2), dir / "out");
    ASSERT_FALSE(unpacked.has_value());
}

// The application directory as `make install` lays it out, holding version `v`.
void lay_out_app(const fs::path& app, const std::string& v) {
    write_file(app / "bin/brindle", v, fs::perms::owner_all);
    write_file(app / "resources/wheel/backend.whl", v);
}

TEST(ReleaseInstall, SwapsTheNewDirectoryInAndLeavesNothingBehind) {
    TempDir dir;
    const fs::path app = dir / "Brindle app";
    lay_out_app(app, "A");
    write_file(app / "only-in-a", "old");
    make_tar(dir / "b.tar.gz", {"dir:brindle-0.3.0", "file:brindle-0.3.0/bin/brindle:B",
                                "file:brindle-0.3.0/resources/wheel/backend.whl:B"});
    InstallTarget target;
    target.app_dir = app;
    ASSERT_TRUE(install_archive(read_file(dir / "b.tar.gz"), target).has_value());
    EXPECT_EQ(read_file(app / "bin/brindle"), "B");
    EXPECT_FALSE(fs::exists(app / "only-in-a"));
    // Only the application directory itself is left beside it.
    std::vector<fs::path> beside;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        beside.push_back(entry.path().filename());
    }
    EXPECT_EQ(beside.size(), 2u);  // the application and the archive
}

TEST(ReleaseInstall, ABadArchiveLeavesTheRunningApplicationUntouched) {
    TempDir dir;
    const fs::path app = dir / "app";
    lay_out_app(app, "A");
    make_tar(dir / "bad.tar.gz", {"dir:b", "file:b/bin/brindle:B", "symlink:b/x:/etc"});
    InstallTarget target;
    target.app_dir = app;
    auto installed = install_archive(read_file(dir / "bad.tar.gz"), target);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(read_file(app / "bin/brindle"), "A");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(ReleaseInstall, TheAdministratorsWayTakesEveryPathLiterally) {
    TempDir dir;
    // Quotes, a command substitution and spaces: none of it may reach a shell as syntax.
    const fs::path app = dir / "it's \"$(touch pwned)\" `x` app";
    lay_out_app(app, "A");
    make_tar(dir / "b.tar.gz", {"dir:top", "file:top/bin/brindle:B"});
    // A stand-in for pkexec that runs its command as the caller, as an administrator's
    // consent would.
    write_file(dir / "fake-pkexec", "#!/bin/sh\nexec \"$@\"\n", fs::perms::owner_all);
    std::vector<std::string> logged;
    InstallTarget target;
    target.app_dir = app;
    target.admin_helper = dir / "fake-pkexec";
    target.log = [&](std::string_view line) { logged.emplace_back(line); };
    auto installed = install_as_admin(read_file(dir / "b.tar.gz"), target);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(read_file(app / "bin/brindle"), "B");
    EXPECT_FALSE(fs::exists(app / "resources"));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_EQ(logged, std::vector<std::string>{"app installation needs admin privileges"});
}

TEST(ReleaseInstall, ARefusedAdministratorLeavesTheApplicationAndSaysSo) {
    TempDir dir;
    const fs::path app = dir / "app";
    lay_out_app(app, "A");
    make_tar(dir / "b.tar.gz", {"dir:top", "file:top/bin/brindle:B"});
    // pkexec exits 126 when the user dismisses the password dialog.
    write_file(dir / "refusing-pkexec", "#!/bin/sh\nexit 126\n", fs::perms::owner_all);
    for (const std::optional<fs::path>& helper :
         {std::optional<fs::path>(dir / "refusing-pkexec"), std::optional<fs::path>()}) {
        InstallTarget target;
        target.app_dir = app;
        target.admin_helper = helper;
        auto installed = install_as_admin(read_file(dir / "b.tar.gz"), target);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error(), "Failed to move the new app into place");
        EXPECT_EQ(read_file(app / "bin/brindle"), "A");
    }
}

TEST(ReleaseInstall, TheApplicationDirectoryIsTheParentOfBin) {
    EXPECT_EQ(app_dir_for("/opt/brindle/bin/brindle"), fs::path("/opt/brindle"));
    EXPECT_EQ(app_dir_for("/work/build/brindle"), std::nullopt);
}

}  // namespace
}  // namespace brindle::base
