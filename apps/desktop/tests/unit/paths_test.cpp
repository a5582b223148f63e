#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/paths.hpp"
#include "paths.hpp"

namespace fs = std::filesystem;
using brindle::Layout;

namespace {

class LayoutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("brindle-layout-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        home = root / "home";
        app = root / "app" / "resources";
        dev = root / "checkout" / "resources";
        fs::create_directories(home);
    }
    void TearDown() override { fs::remove_all(root); }

    static void touch(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }
    std::expected<Layout, std::string> resolve() { return Layout::resolve_from(home, app, dev); }
    Layout layout_with_wheels() {
        fs::create_directories(app / "wheel");
        return *resolve();
    }

    fs::path root, home, app, dev;
};

}  // namespace

TEST_F(LayoutTest, PrefersTheApplicationsResources) {
    fs::create_directories(app / "wheel");
    fs::create_directories(dev / "wheel");
    auto layout = resolve();
    ASSERT_TRUE(layout.has_value()) << layout.error();
    EXPECT_EQ(layout->resource_dir, app);
    EXPECT_EQ(layout->data_dir, home / ".brindle");
    EXPECT_EQ(layout->log_dir, home / ".brindle" / "logs");
    EXPECT_TRUE(fs::is_directory(home / ".brindle" / "logs"));
}

TEST_F(LayoutTest, FallsBackToTheCheckoutsResources) {
    fs::create_directories(dev / "wheel");
    touch(app / "wheel");  // a file named wheel does not count
    auto layout = resolve();
    ASSERT_TRUE(layout.has_value()) << layout.error();
    EXPECT_EQ(layout->resource_dir, dev);
}

TEST_F(LayoutTest, FollowsALinkedWheelDirectory) {
    fs::create_directories(root / "elsewhere");
    fs::create_directories(app);
    fs::create_directory_symlink(root / "elsewhere", app / "wheel");
    EXPECT_EQ(resolve()->resource_dir, app);
}

TEST_F(LayoutTest, FailuresNameWhatIsMissing) {
    EXPECT_EQ(resolve().error(),
              "no resources in " + app.string() + " — run `npm run resources` in apps/desktop/");
    EXPECT_FALSE(fs::exists(home / ".brindle"));  // nothing created on failure

    EXPECT_EQ(Layout::resolve_from(std::unexpected(std::string("unknown path")), app, dev).error(),
              "no home directory: unknown path");
    EXPECT_EQ(Layout::resolve_from(home, std::unexpected(std::string("unknown path")), dev).error(),
              "no resource dir: unknown path");
}

TEST_F(LayoutTest, DataDirThatIsAFileFailsCreation) {
    fs::create_directories(app / "wheel");
    touch(home / ".brindle");
    EXPECT_EQ(resolve().error(),
              "could not create " + (home / ".brindle").string() + ": File exists");

    fs::remove(home / ".brindle");
    fs::create_directories(home / ".brindle");
    touch(home / ".brindle" / "logs");
    EXPECT_EQ(resolve().error(),
              "could not create " + (home / ".brindle" / "logs").string() + ": File exists");
}

TEST_F(LayoutTest, ExistingDirectoriesAndTheirContentsStay) {
    fs::create_directories(app / "wheel");
    touch(home / ".brindle" / "logs" / "desktop.log");
    ASSERT_TRUE(resolve().has_value());
    std::ifstream in(home / ".brindle" / "logs" / "desktop.log");
    std::string content;
    in >> content;
    EXPECT_EQ(content, "x");
}

TEST_F(LayoutTest, WheelPicksTheByteWiseGreatestName) {
    Layout layout = layout_with_wheels();
    fs::path wheels = app / "wheel";
    touch(wheels / "pkg-0.9.0-py3-none-any.whl");
    touch(wheels / "pkg-0.10.0-py3-none-any.whl");
    touch(wheels / "x.WHL");  // case matters
    touch(wheels / "whl");    // no extension at all
    touch(wheels / "zzz.whl.txt");
    EXPECT_EQ(layout.wheel().value(), wheels / "pkg-0.9.0-py3-none-any.whl");
}

TEST_F(LayoutTest, WheelSelectsADirectoryNamedLikeAWheel) {
    Layout layout = layout_with_wheels();
    fs::create_directories(app / "wheel" / "x.whl");
    touch(app / "wheel" / "a.whl");
    EXPECT_EQ(layout.wheel().value(), app / "wheel" / "x.whl");
}

TEST_F(LayoutTest, WheelFailures) {
    Layout layout = layout_with_wheels();
    fs::path wheels = app / "wheel";
    touch(wheels / "x.WHL");
    touch(wheels / "whl");
    EXPECT_EQ(layout.wheel().error(), "no .whl in " + wheels.string());

    fs::remove_all(wheels);
    EXPECT_EQ(layout.wheel().error(),
              "no wheel in the bundle (" + wheels.string() + "): No such file or directory");
}

TEST(PathResolver, ApplicationResourcesSitBesideBin) {
    EXPECT_EQ(brindle::base::resource_dir_for("/opt/brindle/bin/brindle"),
              fs::path("/opt/brindle/resources"));
    // The build tree has no bin directory: the executable's own directory stands in.
    EXPECT_EQ(brindle::base::resource_dir_for("/work/build/brindle"),
              fs::path("/work/build/resources"));
}

TEST(PathResolver, HomeComesFromHomeThenTheUserDatabase) {
    const char* saved = std::getenv("HOME");
    std::string old = saved != nullptr ? saved : "";
    ::setenv("HOME", "/somewhere/else", 1);
    EXPECT_EQ(brindle::base::home_dir().value(), fs::path("/somewhere/else"));
    ::setenv("HOME", "", 1);
    auto fallback = brindle::base::home_dir();
    ASSERT_TRUE(fallback.has_value());
    EXPECT_FALSE(fallback->empty());
    ::unsetenv("HOME");
    EXPECT_EQ(brindle::base::home_dir().value(), *fallback);
    if (saved != nullptr) {
        ::setenv("HOME", old.c_str(), 1);
    }
}
