/*
 * Builds two facilities as plain values: a name together with either commands that pages call or
 * an init step that judges settings. The process commands pass straight through to the App they
 * are given and answer with JSON null. The updater facility has no commands, and its init stores
 * nothing: it accepts or refuses the settings.
 */
#include "platform/facilities.hpp"

namespace brindle::platform {

Facility process_facility() {
    Facility facility;
    facility.name = "process";
    facility.commands["exit"] =
        [](const App& app, const Invocation& call) -> std::expected<nlohmann::json, std::string> {
        int code = 0;
        // Both checks come before at(), which throws on a missing key, and get<int>(). {"code": 3}
        // exits with 3, while {"code": "3"} or no arguments at all exit with 0.
        if (call.args.is_object() && call.args.contains("code") &&
            call.args.at("code").is_number_integer()) {
            code = call.args.at("code").get<int>();
        }
        app.exit(code);
        return nlohmann::json(nullptr);
    };
    facility.commands["relaunch"] =
        [](const App& app, const Invocation&) -> std::expected<nlohmann::json, std::string> {
        app.relaunch();
        return nlohmann::json(nullptr);
    };
    return facility;
}

Facility updater_facility() {
    Facility facility;
    facility.name = "updater";
    facility.init = [](const nlohmann::json& settings) -> std::expected<void, std::string> {
        if (!settings.is_object()) {
            return std::unexpected(std::string("the settings must be an object"));
        }
        // Both keys are optional here, so an empty object passes. Updater::build is stricter and
        // refuses settings that lack either one.
        if (settings.contains("endpoints")) {
            const nlohmann::json& endpoints = settings.at("endpoints");
            if (!endpoints.is_array()) {
                return std::unexpected(std::string("\"endpoints\" must be a list of URLs"));
            }
            for (const nlohmann::json& url : endpoints) {
                // Updates are code the application will run: they travel over TLS only.
                if (!url.is_string() || !url.get<std::string>().starts_with("https://")) {
                    // dump() prints the value as JSON, so an entry that is not text, such as 5,
                    // can be shown in the message too.
                    return std::unexpected("the endpoint " + url.dump() + " is not an https URL");
                }
            }
        }
        if (settings.contains("pubkey") && !settings.at("pubkey").is_string()) {
            return std::unexpected(std::string("\"pubkey\" must be text"));
        }
        return {};
    };
    return facility;
}

}  // namespace brindle::platform
