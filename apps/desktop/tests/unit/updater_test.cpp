// The updater against a real HTTPS server on 127.0.0.1 (tests/fixtures/update-server.py)
// whose certificate the test trusts through SSL_CERT_FILE, as any TLS client here would,
// with releases signed by the minisign program.

#include "platform/updater.hpp"

#include "update.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "base/install.hpp"
#include "update_test_support.hpp"

namespace brindle::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::make_tar;
using testing::MinisignKey;
using testing::read_file;
using testing::run_tool;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class UpdateServer {
  public:
    explicit UpdateServer(const fs::path& root) : root_(root) {
        run_tool(
            "/usr/bin/openssl",
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", (root / "key.pem").string(), "-out", (root / "cert.pem").string(), "-days",
             "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        base::SpawnOptions options;
        options.program = "/usr/bin/python3";
        options.args = {(testing::kFixtures / "update-server.py").string(), root.string(),
                        (root / "cert.pem").string(), (root / "key.pem").string()};
        options.out = base::Sink::pipe();
        child_.emplace(std::move(base::Child::spawn(options).value()));
        std::string line;
        char c = 0;
        while (::read(child_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') {
            line += c;
        }
        base_ = "https://127.0.0.1:" + line;
    }
    ~UpdateServer() {
        (void)child_->kill(SIGKILL);
        (void)child_->wait();
    }
    const std::string& base() const { return base_; }
    fs::path cert() const { return root_ / "cert.pem"; }
    std::string requests() const { return read_file(root_ / "requests.log"); }

  private:
    fs::path root_;
    std::optional<base::Child> child_;
    std::string base_;
};

class UpdaterTest : public ::testing::Test {
  protected:
    UpdaterTest()
        : server_(dir_.path()),
          trust_("SSL_CERT_FILE", server_.cert().string()),
          key_(dir_.path(), "release"),
          other_(dir_.path(), "other") {
        make_tar(dir_ / "b.tar.gz", {"dir:brindle-0.3.0", "exe:brindle-0.3.0/bin/brindle:B",
                                     "file:brindle-0.3.0/resources/wheel/backend.whl:B"});
        make_tar(dir_ / "evil.tar.gz", {"dir:e", "exe:e/bin/brindle:E"});
        make_tar(dir_ / "old.tar.gz", {"dir:brindle-0.1.0", "exe:brindle-0.1.0/bin/brindle:OLD"});
        make_tar(dir_ / "nobin.tar.gz",
                 {"dir:brindle-0.3.0", "file:brindle-0.3.0/resources/wheel/backend.whl:B"});
        lay_out_app("A");
    }

    // The application directory as `make install` lays it out, holding version `v`.
    void lay_out_app(const std::string& v) {
        write_file(dir_ / "app/bin/brindle", v, fs::perms::owner_all);
        write_file(dir_ / "app" / std::string(base::kInstallMarker),
                   std::string(base::kInstallMarkerText));
    }

    // Signs an archive of the test directory as `make release` does: the trusted comment
    // names the version and the archive's file name.
    std::string sign(const std::string& name, const std::string& version = "0.3.0",
                     bool legacy = false) {
        return key_.sign(dir_ / name, legacy, "Brindle " + version + " " + name);
    }

    std::expected<Updater, std::string> updater(std::vector<std::string> endpoints) {
        UpdaterOptions options;
        options.stall_limit = 2s;
        options.program = dir_ / "app/bin/brindle";
        nlohmann::json settings = {{"endpoints", std::move(endpoints)},
                                   {"pubkey", key_.config_value()}};
        return Updater::build(settings, *base::Version::parse("0.2.0"), options);
    }

    // Serves a manifest under `name` and returns its URL.
    std::string manifest(const std::string& name, const nlohmann::json& body) {
        write_file(dir_ / name, body.dump());
        return server_.base() + "/" + name;
    }

    nlohmann::json release(const std::string& version, const std::string& url,
                           const std::string& signature,
                           const std::string& platform = "linux-x86_64-app") {
        return {{"version", version},
                {"pub_date", "2026-12-15T09:00:00Z"},
                {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}};
    }

    TempDir dir_;
    UpdateServer server_;
    ScopedEnv trust_;
    MinisignKey key_;
    MinisignKey other_;
};

TEST_F(UpdaterTest, TheCheckFollowsTheStatusAndVersionRules) {
    const std::string sig = key_.sign(dir_ / "b.tar.gz");
    const std::string archive = server_.base() + "/b.tar.gz";
    struct Case {
        const char* what;
        std::vector<std::string> endpoints;
        const char* version;  // the update found, "" for none
        const char* error;    // the start of the error text, nullptr when none
    };
    const Case cases[] = {
        {"a newer release",
         {manifest("new.json", release("v0.3.0", archive, sig))},
         "0.3.0",
         nullptr},
        {"no content", {server_.base() + "/status/204"}, "", nullptr},
        {"the same version", {manifest("same.json", release("0.2.0", archive, sig))}, "", nullptr},
        {"a lower version", {manifest("old.json", release("0.1.9", archive, sig))}, "", nullptr},
        {"a pre-release of this version",
         {manifest("pre.json", release("0.2.0-rc.1", archive, sig))},
         "",
         nullptr},
        {"not found",
         {server_.base() + "/status/404"},
         "",
         "Could not fetch a valid release JSON from the remote"},
        {"a server error, then a good endpoint",
         {server_.base() + "/status/500", server_.base() + "/new.json"},
         "0.3.0",
         nullptr},
        {"an unparsable pub_date",
         {manifest(
             "date.json",
             {{"version", "0.3.0"}, {"pub_date", "soon"}, {"url", archive}, {"signature", sig}})},
         "",
         "invalid value for `pub_date`: "},
        {"a stalled server", {server_.base() + "/stall/latest.json"}, "", ""},
    };
    for (const Case& c : cases) {
        auto built = updater(c.endpoints);
        ASSERT_TRUE(built.has_value()) << built.error();
        auto found = built->check();
        if (c.error != nullptr) {
            ASSERT_FALSE(found.has_value()) << c.what;
            EXPECT_TRUE(found.error().starts_with(c.error)) << c.what << ": " << found.error();
            continue;
        }
        ASSERT_TRUE(found.has_value()) << c.what << ": " << found.error();
        EXPECT_EQ(*found ? (*found)->version : "", c.version) << c.what;
    }
    EXPECT_NE(server_.requests().find("GET /new.json application/json\n"), std::string::npos);
}

TEST_F(UpdaterTest, OnlyAServerTheSystemTrustsIsAsked) {
    ScopedEnv untrusted("SSL_CERT_FILE", "/nonexistent/ca.pem");
    auto found = updater({server_.base() + "/status/204"})->check();
    ASSERT_FALSE(found.has_value());
}

TEST_F(UpdaterTest, InstallsOnlyASignedCompleteArchiveForThisPlatform) {
    const std::string archive = server_.base() + "/b.tar.gz";
    const std::string prehashed = sign("b.tar.gz");
    const std::string legacy = sign("b.tar.gz", "0.3.0", true);
    struct Case {
        const char* what;
        nlohmann::json manifest;
        const char* error;  // the start of the error text, nullptr when it installs
    };
    const Case cases[] = {
        {"another key's signature",
         release("0.3.0", archive, other_.sign(dir_ / "b.tar.gz", false, "Brindle 0.3.0 b.tar.gz")),
         "the signature was made with another key"},
        // The manifest is not signed; the trusted comment is.
        {"an old signed release under a newer version",
         release("99.0.0", server_.base() + "/old.tar.gz", sign("old.tar.gz", "0.1.0")),
         "the signed release is Brindle 0.1.0 old.tar.gz"},
        {"a release signed without its version",
         release("0.3.0", archive, key_.sign(dir_ / "b.tar.gz", false, "timestamp:1 file:b")),
         "the signed release is timestamp:1 file:b"},
        {"another archive's signature under this version",
         release("0.3.0", server_.base() + "/old.tar.gz",
                 key_.sign(dir_ / "old.tar.gz", false, "Brindle 0.3.0 b.tar.gz")),
         "the signed release is Brindle 0.3.0 b.tar.gz"},
        {"a signed tree without its program",
         release("0.3.0", server_.base() + "/nobin.tar.gz", sign("nobin.tar.gz")),
         "the release holds no bin/brindle"},
        {"a tampered archive", release("0.3.0", server_.base() + "/evil.tar.gz", prehashed),
         "the signature does not match the archive"},
        {"a truncated download",
         release("0.3.0", server_.base() + "/truncated/b.tar.gz", prehashed), ""},
        {"a stalled download", release("0.3.0", server_.base() + "/stall/b.tar.gz", prehashed), ""},
        {"a missing archive", release("0.3.0", server_.base() + "/gone.tar.gz", prehashed),
         "Download request failed with status: 404"},
        {"only a macOS entry", release("0.3.0", archive, prehashed, "darwin-aarch64"),
         "the platform `linux-x86_64-app` was not found"},
        {"the plain platform key", release("0.3.0", archive, legacy, "linux-x86_64"), nullptr},
        {"a prehashed signature", release("0.3.0", archive, prehashed), nullptr},
    };
    for (const Case& c : cases) {
        lay_out_app("A");
        auto built = updater({manifest("m.json", c.manifest)});
        ASSERT_TRUE(built.has_value());
        auto found = built->check();
        ASSERT_TRUE(found.has_value() && *found) << c.what;
        std::size_t chunks = 0;
        bool done = false;
        auto installed = built->download_and_install(
            **found, [&](std::size_t, std::size_t) { ++chunks; }, [&] { done = true; });
        if (c.error == nullptr) {
            ASSERT_TRUE(installed.has_value()) << c.what << ": " << installed.error();
            EXPECT_EQ(read_file(dir_ / "app/bin/brindle"), "B") << c.what;
            EXPECT_GT(chunks, 0u);
            EXPECT_TRUE(done);
        } else {
            ASSERT_FALSE(installed.has_value()) << c.what;
            EXPECT_TRUE(installed.error().starts_with(c.error))
                << c.what << ": " << installed.error();
            EXPECT_EQ(read_file(dir_ / "app/bin/brindle"), "A") << c.what;
        }
    }
    EXPECT_NE(server_.requests().find("GET /b.tar.gz application/octet-stream\n"),
              std::string::npos);
}

TEST_F(UpdaterTest, TheWatcherLogsEachOutcomeAndPausesUnlessItInstalled) {
    const std::string archive = server_.base() + "/b.tar.gz";
    const std::string good = manifest("good.json", release("0.3.0", archive, sign("b.tar.gz")));
    const std::string foreign = manifest(
        "foreign.json",
        release("0.3.0", archive, other_.sign(dir_ / "b.tar.gz", false, "Brindle 0.3.0 b.tar.gz")));
    const std::string rollback =
        manifest("rollback.json",
                 release("99.0.0", server_.base() + "/old.tar.gz", sign("old.tar.gz", "0.1.0")));
    write_file(dir_ / "copy/.local/bin/brindle", "A", fs::perms::owner_all);
    struct Case {
        const char* what;
        nlohmann::json settings;
        std::vector<std::string> lines;  // each line starts with this text
        int pauses;
        bool announced;
        // The program that runs; by default the installed one.
        fs::path program = {};
    };
    const std::string pubkey = key_.config_value();
    const Case cases[] = {
        {"a build without a key",
         {{"endpoints", {good}}, {"pubkey", " "}},
         {"no updater key in this build \u2014 not checking"},
         0,
         false},
        {"a build whose settings are unusable",
         {{"endpoints", {"http://x/"}}, {"pubkey", pubkey}},
         {"no updater configuration in this build \u2014 not checking"},
         1,
         false},
        {"no update",
         {{"endpoints", {server_.base() + "/status/204"}}, {"pubkey", pubkey}},
         {"up to date"},
         1,
         false},
        {"no manifest",
         {{"endpoints", {server_.base() + "/status/404"}}, {"pubkey", pubkey}},
         {"could not check for updates: Could not fetch a valid release JSON from the remote"},
         1,
         false},
        {"another key's release",
         {{"endpoints", {foreign}}, {"pubkey", pubkey}},
         {"downloading Brindle 0.3.0",
          "could not install Brindle 0.3.0: the signature was made with another key"},
         1,
         false},
        {"an old signed release under a newer version",
         {{"endpoints", {rollback}}, {"pubkey", pubkey}},
         {"downloading Brindle 99.0.0",
          "could not install Brindle 99.0.0: the signed release is Brindle 0.1.0 old.tar.gz"},
         1,
         false},
        // A release build copied to ~/.local/bin: an update would replace all of ~/.local.
        {"a release build outside an installation",
         {{"endpoints", {good}}, {"pubkey", pubkey}},
         {"this copy of Brindle is not an installed application \u2014 not updating"},
         0,
         false,
         dir_ / "copy/.local/bin/brindle"},
        {"a good release",
         {{"endpoints", {good}}, {"pubkey", pubkey}},
         {"downloading Brindle 0.3.0", "installed Brindle 0.3.0 \u2014 restart to run it"},
         0,
         true},
    };
    for (const Case& c : cases) {
        lay_out_app("A");
        fs::remove(dir_ / "requests.log");
        std::vector<std::string> lines;
        std::vector<std::string> announced;
        int pauses = 0;
        update::Watcher watcher;
        watcher.settings = c.settings;
        watcher.version = *base::Version::parse("0.2.0");
        watcher.options.program = c.program.empty() ? dir_ / "app/bin/brindle" : c.program;
        watcher.options.stall_limit = 2s;
        watcher.log = [&](const std::string& line) { lines.push_back(line); };
        watcher.announce = [&](const std::string& v) { announced.push_back(v); };
        watcher.pause = [&] {
            ++pauses;
            return false;
        };
        update::watch(watcher);
        ASSERT_EQ(lines.size(), c.lines.size()) << c.what;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << c.what << ": " << lines[i];
        }
        EXPECT_EQ(pauses, c.pauses) << c.what;
        EXPECT_EQ(announced,
                  c.announced ? std::vector<std::string>{"0.3.0"} : std::vector<std::string>{})
            << c.what;
        EXPECT_EQ(read_file(dir_ / "app/bin/brindle"), c.announced ? "B" : "A") << c.what;
        if (c.lines.size() == 1 && c.pauses == 0) {
            // Not a single request reached the server.
            EXPECT_FALSE(fs::exists(dir_ / "requests.log")) << c.what;
        }
    }
}

TEST(UpdaterSettings, RefusesWhatCannotBeChecked) {
    const auto version = *base::Version::parse("0.2.0");
    const nlohmann::json cases[] = {
        {{"endpoints", {"http://example.com/latest.json"}}, {"pubkey", "UldR"}},
        {{"endpoints", nlohmann::json::array()}, {"pubkey", "UldR"}},
        {{"endpoints", {"https://example.com/latest.json"}}, {"pubkey", "  "}},
        {{"endpoints", {"https://example.com/latest.json"}}},
    };
    for (const auto& settings : cases) {
        EXPECT_FALSE(Updater::build(settings, version).has_value()) << settings.dump();
    }
    EXPECT_EQ(
        expand_endpoint(
            "https://h/{{target}}/{{arch}}/%7B%7Bcurrent_version%7D%7D?b={{bundle_type}}", "0.2.0"),
        "https://h/linux/x86_64/0.2.0?b=app");
}

}  // namespace
}  // namespace brindle::platform
