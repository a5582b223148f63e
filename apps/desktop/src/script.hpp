#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Scripts the shell hands to the board page. Everything a script embeds goes through
// js_string, so no text the shell did not write itself can end a literal early.
namespace brindle {

// Any text as a double-quoted JavaScript string literal, safe inside an HTML script too.
std::string js_string(std::string_view text);

// "http://127.0.0.1:" followed by the port.
std::string api_base(std::uint16_t port);

// The board's initialisation script: sets window.__API_BASE__ and stores the device token
// under "brindle.token" before the page's own scripts run.
std::string page_script(std::string_view api_base, std::string_view token);

namespace update {
// Tells the board page that a version was installed and starts at the next launch.
std::string notice(std::string_view version);
}  // namespace update

}  // namespace brindle
