#include "stack_text.hpp"

#include <limits>
#include <vector>

#include "base/number.hpp"
#include "base/utf8.hpp"

namespace brindle::stack_text {
namespace {

// Lines end at a line feed; a carriage return just before it belongs to the ending.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

// The same white space as the snippet runner's, which trims the whole output before these
// rules see its lines: Unicode's, not only ASCII's.
std::string_view trim(std::string_view text) {
    return base::trim(text);
}

PortAndToken parse_port_and_token(std::string_view output) {
    PortAndToken result;
    const auto lines = split_lines(trim(output));
    if (!lines.empty()) {
        const auto port = base::parse_unsigned(trim(lines[0]));
        if (port && *port <= std::numeric_limits<std::uint16_t>::max()) {
            result.port = static_cast<std::uint16_t>(*port);
        }
    }
    if (lines.size() > 1) {
        result.token = std::string(trim(lines[1]));
    }
    return result;
}

std::size_t parse_run_count(std::string_view output) {
    const auto count = base::parse_unsigned(trim(output));
    if (!count || *count > std::numeric_limits<std::size_t>::max()) {
        return 0;
    }
    return static_cast<std::size_t>(*count);
}

std::string tunnel_failure_reason(std::string_view stderr_bytes) {
    // The module's output is bytes; the reason becomes a status line, which is text, so
    // anything that is not UTF-8 is replaced before a line is picked.
    const std::string stderr_text = base::lossy_utf8(stderr_bytes);
    const auto lines = split_lines(stderr_text);
    std::string_view reason;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!trim(*it).empty()) {
            reason = trim(*it);
            break;
        }
    }
    if (reason.empty()) {
        return "the registration failed and said nothing";
    }
    constexpr std::string_view prefix = "tenant: ";
    while (reason.starts_with(prefix)) {
        reason.remove_prefix(prefix.size());
    }
    return std::string(reason);
}

std::string_view runs_interrupted_text(std::size_t count) {
    if (count == 1) {
        return "A run was interrupted by quitting. Its work is kept; the ticket is waiting for "
               "you to requeue it.";
    }
    return "Runs were interrupted by quitting. Their work is kept; the tickets are waiting "
           "for you to requeue them.";
}

}  // namespace brindle::stack_text
