#pragma once

// The update watcher: once a day it asks the updater whether a newer signed release
// exists, installs it at once, and tells the board page. The new version runs from the next
// launch; the watcher never restarts the application itself.

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/semver.hpp"
#include "platform/updater.hpp"
#include "script.hpp"

namespace brindle {

namespace platform {
class App;
}  // namespace platform

namespace update {

// The pause after a check that installed nothing, counted from the end of that check.
inline constexpr std::chrono::seconds kCheckInterval{86'400};

// What the watcher works with, apart from the network: the configuration's updater
// settings and version, and where its results go.
struct Watcher {
    nlohmann::json settings;  // the "updater" facility settings
    base::Version version;    // this build's
    platform::UpdaterOptions options;
    // One line of the desktop log.
    std::function<void(const std::string&)> log;
    // An update was installed: keep the version and tell the board page.
    std::function<void(const std::string&)> announce;
    // Waits before the next check; false ends the watcher (the application's never does).
    std::function<bool()> pause;
};

// Runs on the start-up thread for the life of the process; returns only when the build has
// no public key, when this copy is not an installed application, or after an update has
// been installed. Reports to the desktop log only.
void watch(const platform::App& app);
void watch(const Watcher& watcher);

// One attempt: check, then download and install a newer release. True when one was
// installed (and announced).
bool install_if_newer(const Watcher& watcher, const platform::Updater& updater);

// The public key in the updater settings, trimmed; empty when there is none.
std::string configured_pubkey(const nlohmann::json& settings);

}  // namespace update
}  // namespace brindle
