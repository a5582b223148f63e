#include "update.hpp"

#include <thread>

#include "base/install.hpp"
#include "base/utf8.hpp"
#include "config.hpp"
#include "platform/app.hpp"
#include "shared.hpp"
#include "status.hpp"

namespace brindle::update {

std::string configured_pubkey(const nlohmann::json& settings) {
    if (!settings.is_object()) {
        return {};
    }
    const auto it = settings.find("pubkey");
    if (it == settings.end() || !it->is_string()) {
        return {};
    }
    return std::string(base::trim(it->get<std::string>()));
}

bool install_if_newer(const Watcher& watcher, const platform::Updater& updater) {
    auto found = updater.check();
    if (!found) {
        watcher.log("could not check for updates: " + found.error());
        return false;
    }
    if (!*found) {
        watcher.log("up to date");
        return false;
    }
    const std::string version = (*found)->version;
    watcher.log("downloading Brindle " + version);
    // No progress is shown or logged: an update installs quietly in the background.
    auto installed = updater.download_and_install(
        **found, [](std::size_t, std::size_t) {}, [] {});
    if (!installed) {
        watcher.log("could not install Brindle " + version + ": " + installed.error());
        return false;
    }
    watcher.log("installed Brindle " + version + " \u2014 restart to run it");
    watcher.announce(version);
    return true;
}

void watch(const Watcher& watcher) {
    // A development build carries no key: it never contacts any server.
    if (configured_pubkey(watcher.settings).empty()) {
        watcher.log("no updater key in this build \u2014 not checking");
        return;
    }
    // An update replaces the whole application directory, so only Brindle's own is ever
    // updated: a release build copied elsewhere (~/.local/bin, whose parent is all of
    // ~/.local) asks no server and touches nothing.
    const auto app_dir = platform::installed_app_dir(watcher.options);
    if (!app_dir) {
        watcher.log("this copy of Brindle is not an installed application \u2014 not updating");
        return;
    }
    // What an update interrupted by a crash left beside the application goes now, rather
    // than with the next release.
    base::remove_stale_staging(*app_dir);
    do {
        auto updater = platform::Updater::build(watcher.settings, watcher.version, watcher.options);
        if (!updater) {
            // The configuration is fixed at build time, so this fails the same way each day.
            watcher.log("no updater configuration in this build \u2014 not checking");
        } else if (install_if_newer(watcher, *updater)) {
            return;
        }
    } while (watcher.pause());
}

void watch(const platform::App& app) {
    const nlohmann::json& all = app.context().facility_settings;
    Watcher watcher;
    watcher.settings = all.contains("updater") ? all.at("updater") : nlohmann::json();
    watcher.version = app.context().version;
    watcher.log = [app](const std::string& line) { log_line(app, line); };
    watcher.options.log = [app](std::string_view line) { log_line(app, std::string(line)); };
    watcher.announce = [app](const std::string& version) {
        app.state<Shared>().installed_update.store(version);
        // Without a board window this does nothing; the page-load hook then delivers the
        // notice when the board loads.
        (void)app.eval(kBoardLabel, notice(version));
    };
    watcher.pause = [] {
        std::this_thread::sleep_for(kCheckInterval);
        return true;
    };
    watch(watcher);
}

}  // namespace brindle::update
