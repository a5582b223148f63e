// Environment provisioning against the fixture programs standing in for python3.x, uv,
// venv and pip: which commands run, with which arguments, and what the user is told.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>

#include "process_test_support.hpp"
#include "runtime.hpp"

namespace brindle::runtime {
namespace {

namespace fs = std::filesystem;
using testing::kFixtures;
using testing::TempDir;
using Calls = std::vector<std::vector<std::string>>;

const std::string kFirstRun =
    "installing Brindle \xe2\x80\x94 first run only, and it can take a few minutes";
const std::string kUpdate =
    "installing this update's Brindle \xe2\x80\x94 once per update, and it can take a few minutes";
const std::string kCreating = "creating a Python environment";
const std::string kFetching = "no Python 3.12+ found \xe2\x80\x94 fetching one with uv";
const std::string kNoPython =
    "Brindle needs Python 3.12 or newer, and none was found on your PATH.\n"
    "Install one (`sudo apt install python3` where that is 3.12 or newer, as on Debian 13) or "
    "install uv (`pipx install uv`), then reopen Brindle.";

class Ensure : public ::testing::Test {
  public:
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(layout.resource_dir / "wheel");
        fs::create_directories(layout.log_dir);
        wheel = layout.resource_dir / "wheel/brindle_backend-0.2.0-py3-none-any.whl";
        testing::write_file(wheel, "the wheel's bytes");
        set_conf("");
    }

    // The settings every fake in bin/ reads: where to log, and which failures to stage.
    void set_conf(const std::string& extra) {
        testing::write_file(bin / "fake.conf",
                            "FAKE_LOG='" + (dir / "calls.log").string() + "'\n" + extra);
    }
    void add_python(const std::string& name, const std::string& version) {
        fs::create_symlink(kFixtures / "fake-python", bin / name);
        testing::write_file(bin / (name + ".conf"), "VERSION_OUT='" + version + "'\n");
    }
    void add_uv() { fs::create_symlink(kFixtures / "fake-uv", bin / "uv"); }

    std::expected<fs::path, std::string> ensure_now() {
        said.clear();
        return ensure(layout, bin.string(),
                      [this](const std::string& line) { said.push_back(line); });
    }

    // The calls the fakes recorded since the last look, each as its name, its arguments
    // and finally "PATH=" with the PATH it was given.
    Calls calls() {
        Calls out;
        std::istringstream log(testing::read_file(dir / "calls.log"));
        fs::remove(dir / "calls.log");
        for (std::string line; std::getline(log, line);) {
            std::vector<std::string> fields;
            std::istringstream parts(line);
            for (std::string field; std::getline(parts, field, '\t');) {
                fields.push_back(field);
            }
            out.push_back(fields);
        }
        return out;
    }
    std::vector<std::string> version_probe(const std::string& name) const {
        return {name, "-c", kVersionScript, std::string("PATH=") + std::getenv("PATH")};
    }

    TempDir dir;
    fs::path bin = dir / "bin";
    Layout layout{dir / "home/.brindle", dir / "home/.brindle/logs", dir / "resources"};
    fs::path wheel;
    fs::path env = dir / "home/.brindle/runtime";
    fs::path python = env / "bin/python3";
    fs::path marker = env / ".installed-from";
    std::string via_search_path = "PATH=" + bin.string();
    std::vector<std::string> said;
};

TEST_F(Ensure, FirstRunWithPythonThenNothingToDo) {
    add_python("python3.13", "3 13");
    add_python("python3", "3 11");
    auto result = ensure_now();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, python);
    EXPECT_EQ(said, (std::vector{kFirstRun, kCreating}));
    EXPECT_EQ(calls(), (Calls{
                           version_probe("python3.13"),
                           {"python3.13", "-m", "venv", env.string(), via_search_path},
                           {"python3", "-m", "pip", "install", wheel.string(), via_search_path},
                       }));
    EXPECT_EQ(testing::read_file(marker), "brindle_backend-0.2.0-py3-none-any.whl 17\n");

    // The next start: nothing said, nothing run, the same interpreter.
    result = ensure_now();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, python);
    EXPECT_EQ(said, std::vector<std::string>{});
    EXPECT_EQ(calls(), Calls{});
}

TEST_F(Ensure, UvAndPythonBothPresent) {
    add_python("python3.12", "3 12");
    add_uv();
    ASSERT_TRUE(ensure_now().has_value());
    EXPECT_EQ(said, (std::vector{kFirstRun, kCreating}));
    EXPECT_EQ(
        calls(),
        (Calls{
            version_probe("python3.12"),
            {"uv", "venv", env.string(), "--python", (bin / "python3.12").string(),
             via_search_path},
            {"uv", "pip", "install", "--python", python.string(), wheel.string(), via_search_path},
        }));
}

TEST_F(Ensure, UvFetchesAPythonWhenOnlyAnOldOneIsThere) {
    add_python("python3", "3 11");
    add_uv();
    ASSERT_TRUE(ensure_now().has_value());
    EXPECT_EQ(said, (std::vector{kFirstRun, kFetching}));
    EXPECT_EQ(
        calls(),
        (Calls{
            version_probe("python3"),
            {"uv", "venv", env.string(), "--python", "3.12", via_search_path},
            {"uv", "pip", "install", "--python", python.string(), wheel.string(), via_search_path},
        }));
}

TEST_F(Ensure, NeitherPythonNorUvLeavesNoEnvironment) {
    add_python("python3", "3 11");
    testing::write_file(env / "lib/leftover.py", "from an earlier attempt");
    auto result = ensure_now();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kNoPython);
    EXPECT_EQ(said, std::vector{kFirstRun});
    EXPECT_FALSE(fs::exists(env));
    EXPECT_EQ(calls(), Calls{version_probe("python3")});
}

TEST_F(Ensure, PipFailureWritesNoMarkerAndTheNextStartRebuilds) {
    add_python("python3.13", "3 13");
    set_conf("PIP_FAIL=1\n");
    auto result = ensure_now();
    ASSERT_FALSE(result.has_value());
    // The quoted interpreter, then the traceback's last six non-blank lines.
    EXPECT_EQ(result.error(),
              "\"" + python.string() + "\" failed: " +
                  "    call_10()\n"
                  "  File \"/lib/pip/frame11.py\", line 11, in step11\n"
                  "    call_11()\n"
                  "  File \"/lib/pip/frame12.py\", line 12, in step12\n"
                  "    call_12()\n"
                  "pip._internal.exceptions.InstallationError: the wheel is broken");
    EXPECT_FALSE(fs::exists(marker));
    calls();

    set_conf("");
    ASSERT_TRUE(ensure_now().has_value());
    // The interpreter from the failed attempt is there, so this counts as an update.
    EXPECT_EQ(said, (std::vector{kUpdate, kCreating}));
    EXPECT_EQ(calls().size(), 3u);
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Ensure, ToolFailuresNameTheTool) {
    add_python("python3.13", "3 13");
    set_conf("VENV_FAIL=1\n");
    auto result = ensure_now();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "\"" + (bin / "python3.13").string() +
                                  "\" failed: Error: Command '[\"" + env.string() +
                                  "/bin/python3\", \"-m\", \"ensurepip\"]' returned non-zero "
                                  "exit status 1.");

    add_uv();
    set_conf("PIP_FAIL=1\n");
    result = ensure_now();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "\"" + (bin / "uv").string() +
                                  "\" failed: error: Failed to install: the wheel is broken");
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Ensure, AnyMarkerMismatchRebuildsFromScratch) {
    add_python("python3.13", "3 13");
    const struct {
        const char* what;
        std::function<void(Ensure&)> change;
        const std::string& message;
    } cases[] = {
        {"a wheel of another size",
         [](Ensure& t) { testing::write_file(t.wheel, "bigger bytes!!!!!!"); }, kUpdate},
        {"a wheel of another name",
         [](Ensure& t) {
             fs::remove(t.wheel);
             testing::write_file(t.wheel.parent_path() / "brindle_backend-0.3.0-py3-none-any.whl",
                                 "the wheel's bytes");
         },
         kUpdate},
        {"the marker deleted", [](Ensure& t) { fs::remove(t.marker); }, kUpdate},
        {"the marker without its line feed",
         [](Ensure& t) {
             std::string text = testing::read_file(t.marker);
             testing::write_file(t.marker, text.substr(0, text.size() - 1));
         },
         kUpdate},
        {"the marker with more after it",
         [](Ensure& t) { testing::write_file(t.marker, testing::read_file(t.marker) + "x"); },
         kUpdate},
        // The system Python the environment was made from has gone away.
        {"the interpreter a dangling link",
         [](Ensure& t) {
             fs::remove(t.python);
             fs::create_symlink(t.dir / "uninstalled/python3.13", t.python);
         },
         kFirstRun},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(ensure_now().has_value()) << c.what;
        calls();
        c.change(*this);
        testing::write_file(env / "stale-file", "left by the old environment");
        auto result = ensure_now();
        ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error();
        EXPECT_EQ(said, (std::vector{c.message, kCreating})) << c.what;
        EXPECT_EQ(calls().size(), 3u) << c.what;
        EXPECT_FALSE(fs::exists(env / "stale-file")) << c.what;
        EXPECT_EQ(testing::read_file(marker), marker_for(*layout.wheel())) << c.what;
    }
}

TEST_F(Ensure, WheelNameReachesPipUnchangedAsOneArgument) {
    add_python("python3.13", "3 13");
    fs::remove(wheel);
    wheel = layout.resource_dir / "wheel/brindle backend \xff-0.2.0-py3-none-any.whl";
    testing::write_file(wheel, "12345");
    ASSERT_TRUE(ensure_now().has_value());
    auto recorded = calls();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[2], (std::vector<std::string>{"python3", "-m", "pip", "install",
                                                     wheel.string(), via_search_path}));
    // The marker names the wheel as text: the stray byte becomes U+FFFD.
    EXPECT_EQ(testing::read_file(marker),
              "brindle backend \xef\xbf\xbd-0.2.0-py3-none-any.whl 5\n");
    // And it still matches on the next start.
    ASSERT_TRUE(ensure_now().has_value());
    EXPECT_EQ(calls(), Calls{});
}

TEST_F(Ensure, OtherFailures) {
    add_python("python3.13", "3 13");
    set_conf("BLOCK_MARKER=1\n");
    auto result = ensure_now();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "could not write " + marker.string() + ": Is a directory");

    // A wheel that cannot be chosen: its message, before anything is said or removed.
    fs::remove(wheel);
    said.clear();
    result = ensure_now();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "no .whl in " + (layout.resource_dir / "wheel").string());
    EXPECT_EQ(said, std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(python));
}

}  // namespace
}  // namespace brindle::runtime
