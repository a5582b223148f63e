#pragma once

// The application's configuration, compiled in: identity, the splash window, the asset
// set, the permissions of each window's page and the updater's settings.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"

namespace brindle {

inline constexpr std::string_view kProductName = "Brindle";
inline constexpr std::string_view kIdentifier = "com.brindle.desktop";
inline constexpr std::string_view kSplashLabel = "splash";
inline constexpr std::string_view kBoardLabel = "board";

// The version this build carries ("0.2.0").
std::string_view version();

// Builds the context from the compiled values; fails only if the version does not parse.
std::expected<platform::Context, std::string> generate_context();

// The same, with the version and the updater's build settings given explicitly.
std::expected<platform::Context, std::string> generate_context_from(std::string_view version,
                                                                    std::string_view endpoints,
                                                                    std::string_view pubkey);

// "a;b;c" into its non-empty parts.
std::vector<std::string> split_list(std::string_view list);

}  // namespace brindle
