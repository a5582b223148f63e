#pragma once

// The updater facility's network half: asks the configured endpoints for the release
// manifest over HTTPS, downloads a newer release into memory, verifies its minisign
// signature with the build's key and only then installs it (base/install.hpp).

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/release.hpp"
#include "base/semver.hpp"

namespace brindle::platform {

struct UpdaterOptions {
    // A transfer that moves no byte for this long is abandoned, so a stalled server cannot
    // hold the watcher.
    std::chrono::seconds stall_limit{30};
    std::chrono::seconds connect_limit{30};
    // A server that trickles a few bytes now and then still ends within this.
    std::chrono::seconds transfer_limit{3600};
    // The running program's file. Only the installed application directory it belongs to
    // (base::installed_app_dir) is ever updated.
    std::filesystem::path program = "/proc/self/exe";
    // The administrator helper for an installation this user may not replace; by default
    // pkexec from the system's own directories.
    std::optional<std::filesystem::path> admin_helper;
    // Where the installer's own remarks go ("app installation needs admin privileges").
    std::function<void(std::string_view)> log;
};

// A newer release the check found.
struct Update {
    std::string version;  // canonical, without a leading "v"
    base::Manifest manifest;
};

class Updater {
  public:
    // From the configuration's "updater" settings ("endpoints", "pubkey"); fails when they
    // are unusable.
    static std::expected<Updater, std::string> build(const nlohmann::json& settings,
                                                     base::Version current,
                                                     UpdaterOptions options = {});

    // Nothing when there is no newer release.
    std::expected<std::optional<Update>, std::string> check() const;

    // Downloads, verifies and installs: only an archive whose signature verifies with the
    // build's key and whose signed trusted comment names the manifest's version and the
    // archive's own file name (otherwise "the signed release is {comment}"), and only into
    // the installed application directory. `on_chunk` gets each received chunk's size and the
    // expected total (0 when unknown); `on_done` is called once the download has finished.
    std::expected<void, std::string> download_and_install(
        const Update& update, const std::function<void(std::size_t, std::size_t)>& on_chunk,
        const std::function<void()>& on_done) const;

    // The platform keys tried in order: "linux-x86_64-app", then "linux-x86_64".
    static std::vector<std::string> platform_keys();

  private:
    std::vector<std::string> endpoints_;
    std::string pubkey_;
    base::Version current_;
    UpdaterOptions options_;
};

// The installed application directory the options' program belongs to; nothing for a copy
// of Brindle that is not an installed application, which is never updated.
std::optional<std::filesystem::path> installed_app_dir(const UpdaterOptions& options);

// "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}" (plain or
// percent-encoded) in an endpoint URL, replaced.
std::string expand_endpoint(std::string url, const std::string& version);

}  // namespace brindle::platform
