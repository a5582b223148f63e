#pragma once

// The update watcher: once a day it asks the updater whether a newer signed release
// exists, installs it at once, and tells the board page. The new version runs from the next
// launch; the watcher never restarts the application itself.

#include <chrono>
#include <string>

#include "script.hpp"

namespace brindle {

namespace platform {
class App;
class Updater;
}  // namespace platform

namespace update {

// The pause after a check that installed nothing, counted from the end of that check.
inline constexpr std::chrono::seconds kCheckInterval{86'400};

// Runs on the start-up thread for the life of the process; returns only when the build has
// no public key or after an update has been installed. Reports to the desktop log only.
void watch(const platform::App& app);

// One attempt: check, then download and install a newer release. True when one was
// installed (and announced).
bool install_if_newer(const platform::App& app, const platform::Updater& updater);

// The build's public key, trimmed, or the empty text when it has none.
std::string configured_pubkey(const platform::App& app);

}  // namespace update
}  // namespace brindle
