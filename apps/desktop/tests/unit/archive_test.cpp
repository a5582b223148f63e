#include "base/archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/install.hpp"
#include "base/process.hpp"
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
         {"dir:brindle", "dir:brindle/bin", "exe:brindle/bin/brindle:B",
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
        // Each link alone stays inside; followed through the first, the second climbs out.
        {"two links that chain outside",
         {"dir:brindle/a", "symlink:brindle/a/b:.", "symlink:brindle/x:a/b/../.."},
         "the archive holds a link pointing outside"},
        {"the same two links the other way round",
         {"symlink:brindle/x:a/b/../..", "dir:brindle/a", "symlink:brindle/a/b:."},
         "the archive holds a link pointing outside"},
        {"a loop of links",
         {"symlink:brindle/a:b", "symlink:brindle/b:a"},
         "the archive holds a link pointing outside"},
        {"a link, then a file written through it",
         {"dir:brindle/sub", "symlink:brindle/d:sub", "file:brindle/d/f:x"},
         "the archive writes through a link"},
        {"a link over a directory already written into",
         {"file:brindle/sub/f:x", "dir:brindle/other", "symlink:brindle/sub:other"},
         "the archive writes through a link"},
        {"a hard link made through a link",
         {"file:brindle/sub/f:x", "symlink:brindle/d:sub", "hardlink:brindle/h:brindle/d/f"},
         "the archive writes through a link"},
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
    write_file(app / std::string(kInstallMarker), std::string(kInstallMarkerText));
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReleaseInstall, SwapsTheNewDirectoryInKeepingItsModeAndLeavesNothingBehind) {
    TempDir dir;
    const fs::path app = dir / "Brindle app";
    lay_out_app(app, "A");
    write_file(app / "only-in-a", "old");
    fs::permissions(app, fs::perms(0750));
    // A release packed before releases carried the marker: the new directory gets one.
    make_tar(dir / "b.tar.gz", {"dir:brindle-0.3.0", "exe:brindle-0.3.0/bin/brindle:B",
                                "file:brindle-0.3.0/resources/wheel/backend.whl:B"});
    fs::permissions(dir / "b.tar.gz", fs::perms(0644));
    const std::string bytes = read_file(dir / "b.tar.gz");
    InstallTarget target;
    target.app_dir = app;
    auto installed = install_archive({bytes, "", ""}, target);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(read_file(app / "bin/brindle"), "B");
    EXPECT_FALSE(fs::exists(app / "only-in-a"));
    EXPECT_EQ(read_file(app / std::string(kInstallMarker)), kInstallMarkerText);
    EXPECT_EQ(fs::status(app).permissions(), fs::perms(0750));
    EXPECT_EQ(installed_app_dir(app / "bin/brindle"), app);
    // Only the application directory itself is left beside it.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"Brindle app", "b.tar.gz"}));
}

TEST(ReleaseInstall, ATreeThatCannotRunLeavesTheRunningApplicationUntouched) {
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        const char* error;
    };
    const Case cases[] = {
        {"a link out of the tree",
         {"dir:b", "exe:b/bin/brindle:B", "symlink:b/x:/etc"},
         "the archive holds a link pointing outside"},
        {"no program",
         {"dir:b", "file:b/resources/wheel/backend.whl:B"},
         "the release holds no bin/brindle"},
        {"a program that cannot be run",
         {"dir:b", "file:b/bin/brindle:B"},
         "the release holds no bin/brindle"},
        {"a program that is a directory",
         {"dir:b", "dir:b/bin/brindle"},
         "the release holds no bin/brindle"},
        {"a program that is a link",
         {"dir:b", "file:b/bin/real:B", "symlink:b/bin/brindle:real"},
         "the release holds no bin/brindle"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path app = dir / "app";
        lay_out_app(app, "A");
        make_tar(dir / "bad.tar.gz", c.entries);
        InstallTarget target;
        target.app_dir = app;
        auto installed = install_archive({read_file(dir / "bad.tar.gz"), "", ""}, target);
        ASSERT_FALSE(installed.has_value()) << c.what;
        EXPECT_TRUE(installed.error().starts_with(c.error)) << c.what << ": " << installed.error();
        EXPECT_EQ(read_file(app / "bin/brindle"), "A") << c.what;
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"app", "bad.tar.gz"})) << c.what;
    }
}

TEST(ReleaseInstall, ACrashedUpdatesDirectoriesGoButOneStillAtWorkStays) {
    TempDir dir;
    const fs::path app = dir / "brindle";
    lay_out_app(app, "A");
    // Left by an update that crashed mid-unpack: nothing holds it.
    write_file(dir / ".brindle.update-Ab12Cd/bin/brindle", "half");
    // Another update at work in its own: it holds the lock.
    write_file(dir / ".brindle.update-Xy34Zw/bin/brindle", "busy");
    UniqueFd busy(::open((dir / ".brindle.update-Xy34Zw").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(::flock(busy.get(), LOCK_EX | LOCK_NB), 0);
    // Not a staging directory: other names are never touched.
    write_file(dir / ".brindle.update-notmkdtemp/keep", "k");
    write_file(dir / ".other.update-Ab12Cd/keep", "k");
    remove_stale_staging(app);
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{".brindle.update-Xy34Zw", ".brindle.update-notmkdtemp",
                                        ".other.update-Ab12Cd", "brindle"}));
    EXPECT_EQ(read_file(app / "bin/brindle"), "A");
}

TEST(ReleaseInstall, RemovingATreeNeverFollowsItsLinks) {
    TempDir dir;
    write_file(dir / "outside/precious", "p");
    write_file(dir / "tree/sub/file", "f");
    fs::create_directory_symlink(dir / "outside", dir / "tree/sub/link");
    fs::create_symlink(dir / "outside/precious", dir / "tree/file-link");
    EXPECT_TRUE(remove_tree(dir / "tree"));
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_EQ(read_file(dir / "outside/precious"), "p");
}

TEST(ReleaseInstall, OnlyBrindlesOwnApplicationDirectoryIsAnInstall) {
    TempDir dir;
    lay_out_app(dir / "opt/brindle", "A");
    // A copy in ~/.local/bin: its "application directory" would be all of ~/.local.
    write_file(dir / "home/.local/bin/brindle", "A", fs::perms::owner_all);
    write_file(dir / "home/.local/share/keep", "k");
    write_file(dir / "opt/brindle/bin/brindle-old", "A", fs::perms::owner_all);
    write_file(dir / "build/brindle", "A", fs::perms::owner_all);
    lay_out_app(dir / "odd", "A");
    fs::remove(dir / "odd" / std::string(kInstallMarker));
    fs::create_directory(dir / "odd" / std::string(kInstallMarker));
    fs::create_directories(dir / "links");
    fs::create_symlink(dir / "opt/brindle/bin/brindle", dir / "links/brindle");
    struct Case {
        fs::path program;
        std::optional<fs::path> app;
    };
    const Case cases[] = {
        {dir / "opt/brindle/bin/brindle", dir / "opt/brindle"},
        {dir / "links/brindle", dir / "opt/brindle"},  // a link to an installed program
        {dir / "home/.local/bin/brindle", std::nullopt},
        {dir / "opt/brindle/bin/brindle-old", std::nullopt},  // not bin/brindle
        {dir / "build/brindle", std::nullopt},                // not in a bin directory
        {dir / "odd/bin/brindle", std::nullopt},              // a marker that is no file
        {dir / "missing/bin/brindle", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(installed_app_dir(c.program), c.app) << c.program;
    }
    // The helper belongs to the install it sits in, beside its brindle.
    write_file(dir / "opt/brindle/bin/brindle-update-helper", "H", fs::perms::owner_all);
    EXPECT_EQ(installed_app_dir(dir / "opt/brindle/bin/brindle-update-helper", kUpdateHelperName),
              dir / "opt/brindle");
    EXPECT_EQ(installed_app_dir(dir / "opt/brindle/bin/brindle-update-helper"), std::nullopt);
}

}  // namespace
}  // namespace brindle::base
