#include "update.hpp"

#include <thread>

#include "base/utf8.hpp"
#include "config.hpp"
#include "platform/app.hpp"
#include "platform/updater.hpp"
#include "shared.hpp"
#include "status.hpp"

namespace brindle::update {
namespace {

const nlohmann::json& updater_settings(const platform::App& app) {
    static const nlohmann::json kNone;
    const nlohmann::json& all = app.context().facility_settings;
    const auto it = all.find("updater");
    return it != all.end() ? *it : kNone;
}

}  // namespace

std::string configured_pubkey(const platform::App& app) {
    const nlohmann::json& settings = updater_settings(app);
    if (!settings.is_object()) {
        return {};
    }
    const auto it = settings.find("pubkey");
    if (it == settings.end() || !it->is_string()) {
        return {};
    }
    return std::string(base::trim(it->get<std::string>()));
}

bool install_if_newer(const platform::App& app, const platform::Updater& updater) {
    auto found = updater.check();
    if (!found) {
        log_line(app, "could not check for updates: " + found.error());
        return false;
    }
    if (!*found) {
        log_line(app, "up to date");
        return false;
    }
    const std::string version = (*found)->version;
    log_line(app, "downloading Brindle " + version);
    // No progress is shown or logged: an update installs quietly in the background.
    auto installed = updater.download_and_install(
        **found, [](std::size_t, std::size_t) {}, [] {});
    if (!installed) {
        log_line(app, "could not install Brindle " + version + ": " + installed.error());
        return false;
    }
    log_line(app, "installed Brindle " + version + " \u2014 restart to run it");
    app.state<Shared>().installed_update.store(version);
    // Without a board window this does nothing; the page-load hook then delivers the notice
    // when the board loads.
    (void)app.eval(kBoardLabel, notice(version));
    return true;
}

void watch(const platform::App& app) {
    // A development build carries no key: it never contacts any server.
    if (configured_pubkey(app).empty()) {
        log_line(app, "no updater key in this build \u2014 not checking");
        return;
    }
    for (;;) {
        platform::UpdaterOptions options;
        options.log = [app](std::string_view line) { log_line(app, std::string(line)); };
        auto updater =
            platform::Updater::build(updater_settings(app), app.context().version, options);
        if (!updater) {
            log_line(app, "no updater configuration in this build \u2014 not checking");
        } else if (install_if_newer(app, *updater)) {
            return;
        }
        std::this_thread::sleep_for(kCheckInterval);
    }
}

}  // namespace brindle::update
