// Environment provisioning for real: a CPython >= 3.12 (scripts/setup provides one), its
// venv and pip, and the backend wheel the application ships.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "process_test_support.hpp"
#include "runtime.hpp"

namespace brindle::runtime {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kFirstRun =
    "installing Brindle \xe2\x80\x94 first run only, and it can take a few minutes";
const std::string kUpdate =
    "installing this update's Brindle \xe2\x80\x94 once per update, and it can take a few "
    "minutes";
const std::string kCreating = "creating a Python environment";

// Where scripts/setup puts the interpreter, where a newer Debian has its own, then PATH,
// as scripts/setup looks for one.
std::string python_homes() {
    const char* path = std::getenv("PATH");
    return std::string("/usr/local/bin:/usr/bin:") + (path != nullptr ? path : "");
}

// The wheel `make wheel` leaves in the development resources, if it has been built: the
// one the application itself would choose.
std::optional<fs::path> shipped_wheel() {
    Layout dev{{}, {}, testing::kFixtures / "../../resources"};
    auto wheel = dev.wheel();
    return wheel ? std::optional(*wheel) : std::nullopt;
}

// A minimal wheel of a stdlib-only `backend` package, made with the interpreter's zipfile.
constexpr const char* kTinyWheel = R"(
import base64, hashlib, os, zipfile
info = 'backend-0.0.1.dist-info/'
files = {
    'backend/__init__.py': b'__version__ = "0.0.1"\n',
    info + 'METADATA': b'Metadata-Version: 2.1\nName: backend\nVersion: 0.0.1\n',
    info + 'WHEEL': b'Wheel-Version: 1.0\nGenerator: brindle-tests\nRoot-Is-Purelib: true\n'
                    b'Tag: py3-none-any\n',
    info + 'top_level.txt': b'backend\n',
}
record = []
with zipfile.ZipFile(os.environ['WHEEL_OUT'], 'w') as archive:
    for name, data in files.items():
        archive.writestr(name, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=')
        record.append('%s,sha256=%s,%d' % (name, digest.decode(), len(data)))
    record.append(info + 'RECORD,,')
    archive.writestr(info + 'RECORD', '\n'.join(record) + '\n')
)";

class RealPython : public ::testing::Test {
  public:
    void SetUp() override {
        auto found = find_python(python_homes());
        if (!found) {
            GTEST_SKIP() << "no Python 3.12 or newer in /usr/local/bin, /usr/bin or on PATH; "
                            "scripts/setup provides one";
        }
        // The search path holds this interpreter and nothing else, so no uv is found.
        fs::create_directories(bin);
        fs::create_symlink(*found, bin / found->filename());
        fs::create_directories(layout.resource_dir / "wheel");
        if (auto shipped = shipped_wheel()) {
            wheel = layout.resource_dir / "wheel" / shipped->filename();
            fs::copy_file(*shipped, wheel);
        } else {
            wheel = layout.resource_dir / "wheel/backend-0.0.1-py3-none-any.whl";
            auto made = probe(*found, {{"WHEEL_OUT", wheel.string()}}, kTinyWheel);
            ASSERT_TRUE(made.has_value()) << made.error();
        }
        python = *found;
    }

    std::expected<fs::path, std::string> ensure_now(const fs::path& search_dir) {
        said.clear();
        return ensure(layout, search_dir.string(),
                      [this](const std::string& line) { said.push_back(line); });
    }

    // The package `backend` as the environment's interpreter imports it.
    std::string backend_location(const fs::path& env_python) {
        auto where =
            probe(env_python, {}, "import backend, os; print(os.path.realpath(backend.__file__))");
        return where ? *where : "import failed: " + where.error();
    }

    TempDir dir;
    fs::path bin = dir / "bin";
    Layout layout{dir / "home/.brindle", dir / "home/.brindle/logs", dir / "resources"};
    fs::path env = dir / "home/.brindle/runtime";
    fs::path python;
    fs::path wheel;
    std::vector<std::string> said;
    // The test machine has no package index; pip must not go looking for one.
    ScopedEnv no_index{"PIP_NO_INDEX", "1"};
    ScopedEnv no_version_check{"PIP_DISABLE_PIP_VERSION_CHECK", "1"};
    ScopedEnv cache{"XDG_CACHE_HOME", (dir / "cache").string()};
};

TEST_F(RealPython, BuildsOnceThenReusesThenRebuildsForANewWheel) {
    auto built = ensure_now(bin);
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(*built, env / "bin/python3");
    EXPECT_EQ(said, (std::vector{kFirstRun, kCreating}));
    EXPECT_EQ(testing::read_file(env / ".installed-from"),
              wheel.filename().string() + " " + std::to_string(fs::file_size(wheel)) + "\n");
    EXPECT_TRUE(backend_location(*built).starts_with(fs::canonical(env).string() + "/"))
        << backend_location(*built);

    // An empty search path: had this start tried to build anything, it would have found
    // no Python and failed. It also leaves the environment exactly as it was.
    struct stat before {};
    ASSERT_EQ(::stat((env / ".installed-from").c_str(), &before), 0);
    TempDir empty;
    auto again = ensure_now(empty.path());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *built);
    EXPECT_EQ(said, std::vector<std::string>{});
    struct stat after {};
    ASSERT_EQ(::stat((env / ".installed-from").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // The same wheel name at another size, as an update would ship it.
    auto grown = probe(python, {{"WHEEL", wheel.string()}},
                       "import os, zipfile\n"
                       "with zipfile.ZipFile(os.environ['WHEEL'], 'a') as w:\n"
                       "    w.comment = b'rebuilt for the update test'");
    ASSERT_TRUE(grown.has_value()) << grown.error();
    testing::write_file(env / "left-behind", "by the old environment");
    auto rebuilt = ensure_now(bin);
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
    EXPECT_EQ(said, (std::vector{kUpdate, kCreating}));
    EXPECT_FALSE(fs::exists(env / "left-behind"));
    EXPECT_EQ(testing::read_file(env / ".installed-from"),
              wheel.filename().string() + " " + std::to_string(fs::file_size(wheel)) + "\n");
    EXPECT_TRUE(backend_location(*rebuilt).starts_with(fs::canonical(env).string() + "/"));
}

TEST(RealPythonMissing, NoPythonAndNoUvLeavesTheRuntimeEmpty) {
    TempDir dir;
    Layout layout{dir / "home/.brindle", dir / "home/.brindle/logs", dir / "resources"};
    testing::write_file(layout.resource_dir / "wheel/backend-0.0.1-py3-none-any.whl", "wheel");
    testing::write_file(layout.data_dir / "runtime/bin/python3", "#!/bin/sh\n",
                        fs::perms::owner_all);
    // Debian 12's own python3 is 3.11: found, and too old.
    fs::create_directories(dir / "bin");
    if (fs::exists("/usr/bin/python3")) {
        fs::create_symlink("/usr/bin/python3", dir / "bin/python3");
    }
    if (find_python((dir / "bin").string())) {
        fs::remove(dir / "bin/python3");
    }
    std::vector<std::string> said;
    auto result = ensure(layout, (dir / "bin").string(),
                         [&](const std::string& line) { said.push_back(line); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "Brindle needs Python 3.12 or newer, and none was found on your PATH.\n"
              "Install one (`sudo apt install python3` where that is 3.12 or newer, as on "
              "Debian 13) or install uv (`pipx install uv`), then reopen Brindle.");
    EXPECT_EQ(said, std::vector{kUpdate});
    EXPECT_TRUE(!fs::exists(layout.data_dir / "runtime") ||
                fs::is_empty(layout.data_dir / "runtime"));
}

}  // namespace
}  // namespace brindle::runtime
