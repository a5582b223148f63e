#include "config.hpp"

#include "assets.hpp"
#include "base/semver.hpp"
#include "brindle_build_settings.hpp"

namespace brindle {

std::vector<std::string> split_list(std::string_view list) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(';', start);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        if (end > start) {
            parts.emplace_back(list.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

std::expected<platform::Context, std::string> generate_context_from(std::string_view version,
                                                                    std::string_view endpoints,
                                                                    std::string_view pubkey) {
    auto parsed = base::Version::parse(version);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    platform::Context context;
    context.product_name = std::string(kProductName);
    context.version = std::move(*parsed);
    context.identifier = std::string(kIdentifier);

    platform::WindowSpec splash;
    splash.label = std::string(kSplashLabel);
    splash.page = "splash.html";
    splash.title = "Brindle";
    splash.inner_size = {620.0, 380.0};
    splash.centered = true;
    splash.resizable = false;
    splash.background = "#14161a";  // the splash page's own background
    context.windows.push_back(std::move(splash));

    // A page may call a command only when its window's label is granted it here. Every
    // other label, and every command not listed, is refused.
    context.permissions = {
        {std::string(kSplashLabel),
         {"event.listen", "event.unlisten", "event.emit", "event.emit_to"}},
        {std::string(kBoardLabel), {"process.relaunch"}},
    };

    const assets::AssetTable& table = assets::AssetTable::embedded();
    context.assets = [&table](std::string_view path) -> std::optional<platform::Asset> {
        auto found = table.resolve(path);
        if (!found) {
            return std::nullopt;
        }
        return platform::Asset{std::move(found->bytes), std::string(found->content_type)};
    };
    context.icon_png = table.get("/icon-512.png").value_or(std::string());

    context.facility_settings = {
        {"updater", {{"endpoints", split_list(endpoints)}, {"pubkey", std::string(pubkey)}}},
    };
    return context;
}

std::string_view version() {
    return build_settings::kVersion;
}

std::expected<platform::Context, std::string> generate_context() {
    return generate_context_from(build_settings::kVersion, build_settings::kUpdateEndpoints,
                                 build_settings::kUpdatePubkey);
}

}  // namespace brindle
