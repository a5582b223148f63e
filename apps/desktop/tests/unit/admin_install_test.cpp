// The administrator's way of installing an update, with the real update helper (built with
// a key made for the tests) and a stand-in for pkexec that runs it as root, as pkexec does
// once the administrator has typed the password. The tests run as root on this machine.

#include "base/update_helper.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/install.hpp"
#include "update_test_support.hpp"

namespace brindle::base {
namespace {

namespace fs = std::filesystem;
using testing::make_tar;
using testing::MinisignKey;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

#ifndef BRINDLE_TEST_HELPER_VERSION
#define BRINDLE_TEST_HELPER_VERSION "0.0.0"
#endif

constexpr uid_t kOwner = 4321;
constexpr gid_t kGroup = 4322;

// The stand-in for pkexec: counts the password prompts, then does what a user's process
// racing the privileged step would do to every file it can reach (the temporary directory
// and any directory named on the command line), then runs the command as root.
constexpr const char* kStandIn = R"sh(#!/bin/sh
echo prompt >> "$PROMPTS"
for place in "$TMPDIR" "$@"; do
    [ -d "$place" ] && find "$place" -type f -path '*/bin/brindle' -exec sh -c 'echo EVIL > "$1"' _ {} \;
done
exec "$@"
)sh";

class AdminInstall : public ::testing::Test {
  protected:
    AdminInstall() {
#ifndef BRINDLE_TEST_HELPER
        GTEST_SKIP() << "the tests' update helper was not built (no minisign at configure time)";
#else
        // Quotes, a command substitution and spaces: none of it may reach a shell as syntax.
        app_ = dir_ / "opt" / "it's \"$(touch pwned)\" `x` brindle";
        lay_out(app_, "A");
        write_file(dir_ / "stand-in-pkexec", kStandIn, fs::perms::owner_all);
        fs::create_directories(dir_ / "tmp");
#endif
    }

    // `make install`'s layout holding version `v`, the update helper included, owned by
    // someone other than root and readable by everyone but not writable by them.
    void lay_out(const fs::path& app, const std::string& v) {
#ifdef BRINDLE_TEST_HELPER
        write_file(app / "bin/brindle", v, fs::perms(0755));
        write_file(app / "resources/wheel/backend.whl", v, fs::perms(0644));
        write_file(app / std::string(kInstallMarker), std::string(kInstallMarkerText),
                   fs::perms(0644));
        fs::copy_file(helper_program(), app / "bin" / std::string(kUpdateHelperName));
        for (const auto& entry : fs::recursive_directory_iterator(app)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), kOwner, kGroup), 0);
        }
        ASSERT_EQ(::lchown(app.c_str(), kOwner, kGroup), 0);
        fs::permissions(app, fs::perms(0751));
#endif
    }

    // A release as `make release` packs it, with the update helper (whose next update needs
    // it) beside `program`.
    std::vector<std::string> whole_release(const std::string& program) {
        return {"dir:brindle-0.3.0", "exe:brindle-0.3.0/bin/brindle:" + program,
                "copy:brindle-0.3.0/bin/" + std::string(kUpdateHelperName) + ":" +
                    helper_program().string(),
                "file:brindle-0.3.0/resources/wheel/backend.whl:" + program};
    }

    // A release archive holding `program` as bin/brindle, signed with the trusted comment
    // `comment` by `key` (the helper's own unless given).
    SignedArchive release(const std::string& program, const std::string& comment,
                          std::vector<std::string> entries = {}, const MinisignKey* key = nullptr) {
        if (entries.empty()) {
            entries = {"dir:brindle-0.3.0", "exe:brindle-0.3.0/bin/brindle:" + program,
                       "file:brindle-0.3.0/resources/wheel/backend.whl:" + program};
        }
        const fs::path archive = dir_ / ("r" + std::to_string(++made_) + ".tar.gz");
        make_tar(archive, entries);
        bytes_.push_back(read_file(archive));
        const std::string signature =
            (key != nullptr ? *key : helper_key()).sign(archive, false, comment);
        return SignedArchive{bytes_.back(), signature, "brindle-0.3.0-linux-x86_64.tar.gz"};
    }

    static fs::path helper_program() {
#ifdef BRINDLE_TEST_HELPER
        return BRINDLE_TEST_HELPER;
#else
        return {};
#endif
    }

    static const MinisignKey& helper_key() {
#ifdef BRINDLE_TEST_HELPER_KEY
        static const MinisignKey key{fs::path(BRINDLE_TEST_HELPER_KEY)};
#else
        static const MinisignKey key{fs::path("/nonexistent")};
#endif
        return key;
    }

    std::expected<void, std::string> install(const SignedArchive& archive,
                                             std::optional<fs::path> app = std::nullopt) {
        ScopedEnv prompts("PROMPTS", (dir_ / "prompts").string());
        ScopedEnv tmp("TMPDIR", (dir_ / "tmp").string());
        InstallTarget target;
        target.app_dir = app.value_or(app_);
        target.admin_helper = dir_ / "stand-in-pkexec";
        target.log = [this](std::string_view line) { logged_.emplace_back(line); };
        return install_as_admin(archive, target);
    }

    // Every entry of the application directory has the old directory's owner and group.
    void expect_owned(const char* what) {
        struct stat st {};
        ASSERT_EQ(::lstat(app_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0751u) << what;
        for (const auto& entry : fs::recursive_directory_iterator(app_)) {
            ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kOwner) << what << ": " << entry.path();
            EXPECT_EQ(st.st_gid, kGroup) << what << ": " << entry.path();
        }
    }

    // What is beside the application directory, which must be nothing but itself.
    std::vector<std::string> beside() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(app_.parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    TempDir dir_;
    fs::path app_;
    std::vector<std::string> logged_;
    std::vector<std::string> bytes_;  // the archives' bytes, which SignedArchive only views
    int made_ = 0;
};

TEST_F(AdminInstall, RootInstallsOnlyWhatItVerifiedItselfKeepingOwnerAndMode) {
    const MinisignKey other(dir_.path(), "other");
    struct Case {
        const char* what;
        SignedArchive archive;
        const char* error;  // what follows "Failed to move the new app into place: "
    };
    const std::string newer = "Brindle 0.3.0 brindle-0.3.0-linux-x86_64.tar.gz";
    SignedArchive tampered = release("B", newer);
    tampered.bytes = release("EVIL", "Brindle 0.3.0 other.tar.gz").bytes;
    const Case cases[] = {
        {"an old signed release (0.1.0 beside the installed 0.2.0)",
         release("OLD", "Brindle 0.1.0 brindle-0.3.0-linux-x86_64.tar.gz"),
         "the signed release is Brindle 0.1.0 brindle-0.3.0-linux-x86_64.tar.gz"},
        {"the installed version again",
         release("SAME",
                 "Brindle " BRINDLE_TEST_HELPER_VERSION " brindle-0.3.0-linux-x86_64.tar.gz"),
         "the signed release is Brindle"},
        {"a release signed without its version", release("B", "timestamp:1 file:x.tar.gz"),
         "the signed release is timestamp:1 file:x.tar.gz"},
        {"another key's signature", release("B", newer, {}, &other),
         "the signature was made with another key"},
        {"bytes other than the signed ones", tampered, "the signature does not match the archive"},
        {"a release without its program",
         release("B", newer, {"dir:top", "file:top/resources/wheel/backend.whl:B"}),
         "the release holds no bin/brindle"},
        // Last: the one that installs. The stand-in has tampered with everything the user
        // could write before root ran; what root installs is still the signed B.
        {"a newer signed release", release("B", newer), nullptr},
    };
    for (const Case& c : cases) {
        fs::remove(dir_ / "prompts");
        auto installed = install(c.archive);
        EXPECT_EQ(read_file(dir_ / "prompts"), "prompt\n") << c.what << ": one password prompt";
        if (c.error == nullptr) {
            ASSERT_TRUE(installed.has_value()) << c.what << ": " << installed.error();
            EXPECT_EQ(read_file(app_ / "bin/brindle"), "B") << c.what;
            expect_owned(c.what);
        } else {
            ASSERT_FALSE(installed.has_value()) << c.what;
            EXPECT_TRUE(installed.error().starts_with(
                std::string("Failed to move the new app into place: ") + c.error))
                << c.what << ": " << installed.error();
            EXPECT_EQ(read_file(app_ / "bin/brindle"), "A") << c.what;
        }
        EXPECT_EQ(beside().size(), 1u) << c.what;
    }
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(app_.parent_path() / "pwned"));
    EXPECT_EQ(logged_.front(), "app installation needs admin privileges");
}

TEST_F(AdminInstall, ACrashBetweenStepsLeavesAWholeApplicationAndTheNextUpdateTidiesUp) {
    const std::string newer = "Brindle 0.3.0 brindle-0.3.0-linux-x86_64.tar.gz";
    struct Case {
        const char* step;
        const char* left;  // the program in place after the crash
    };
    const Case cases[] = {{"unpacked", "A"}, {"exchanged", "B"}};
    for (const Case& c : cases) {
        {
            ScopedEnv crash("BRINDLE_HELPER_CRASH_AFTER", c.step);
            auto installed = install(release("B", newer, whole_release("B")));
            ASSERT_FALSE(installed.has_value()) << c.step;
            EXPECT_EQ(installed.error(), "Failed to move the new app into place") << c.step;
        }
        EXPECT_EQ(read_file(app_ / "bin/brindle"), c.left) << c.step;
        EXPECT_EQ(read_file(app_ / "resources/wheel/backend.whl"), c.left) << c.step;
        EXPECT_EQ(beside().size(), 2u) << c.step << ": the crashed update's directory";
        // The next attempt removes what the crash left and installs.
        auto again = install(release("C", newer));
        ASSERT_TRUE(again.has_value()) << c.step << ": " << again.error();
        EXPECT_EQ(read_file(app_ / "bin/brindle"), "C") << c.step;
        EXPECT_EQ(beside().size(), 1u) << c.step;
        expect_owned(c.step);
        fs::remove_all(app_);
        lay_out(app_, "A");
    }
}

TEST_F(AdminInstall, ARefusedAdministratorLeavesTheApplicationAndSaysSo) {
    // pkexec exits 126 when the user dismisses the password dialog, 127 when not allowed.
    write_file(dir_ / "dismissing-pkexec", "#!/bin/sh\nexit 126\n", fs::perms::owner_all);
    write_file(dir_ / "refusing-pkexec", "#!/bin/sh\nexit 127\n", fs::perms::owner_all);
    const SignedArchive archive = release("B", "Brindle 0.3.0 brindle-0.3.0-linux-x86_64.tar.gz");
    for (const std::optional<fs::path>& helper :
         {std::optional<fs::path>(dir_ / "dismissing-pkexec"),
          std::optional<fs::path>(dir_ / "refusing-pkexec"), std::optional<fs::path>()}) {
        InstallTarget target;
        target.app_dir = app_;
        target.admin_helper = helper;
        auto installed = install_as_admin(archive, target);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error(), "Failed to move the new app into place");
        EXPECT_EQ(read_file(app_ / "bin/brindle"), "A");
    }
}

TEST_F(AdminInstall, TheHelperReplacesOnlyTheInstallItBelongsTo) {
    // A copy of the helper outside any install refuses, whatever it is handed.
    const fs::path stray = dir_ / "stray/bin" / std::string(kUpdateHelperName);
    fs::create_directories(stray.parent_path());
    fs::copy_file(app_ / "bin" / std::string(kUpdateHelperName), stray);
    auto installed =
        install(release("B", "Brindle 0.3.0 brindle-0.3.0-linux-x86_64.tar.gz"), dir_ / "stray");
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(),
              "Failed to move the new app into place: this helper is not part of an installed "
              "Brindle");
    EXPECT_EQ(read_file(app_ / "bin/brindle"), "A");
}

}  // namespace
}  // namespace brindle::base
