#pragma once

// Status lines: each goes to every page as a "brindle://status" event and into
// ~/.brindle/logs/desktop.log. Neither half ever fails or reports to its caller.

#include <filesystem>
#include <string>
#include <string_view>

#include "reporter.hpp"

namespace brindle {

namespace platform {
class App;
}

inline constexpr std::string_view kStatusEvent = "brindle://status";
inline constexpr std::string_view kFailedEvent = "brindle://failed";

// Emits the line to every page, then appends it to the desktop log.
void say(const platform::App& app, const std::string& line);

// Appends "desktop: {line}\n" to ~/.brindle/logs/desktop.log, creating the directory; any
// failure loses the line silently.
void log_line(const platform::App& app, const std::string& line);

// The same, under an explicit home directory.
void log_line_in(const std::filesystem::path& home, const std::string& line);

// Emits "brindle://failed" with the error text alone to every page; an emit error is
// ignored.
void emit_failed(const platform::App& app, const std::string& error);

// A start-up failure as the pages and the log see it: the status line "failed: {error}",
// then the failed event with the bare text.
void report_failure(const platform::App& app, const std::string& error);

// A reporter that says each line it is given.
Reporter make_reporter(const platform::App& app);

// A text as a JSON string; bytes that are not valid UTF-8 become U+FFFD.
std::string json_string(std::string_view text);

}  // namespace brindle
