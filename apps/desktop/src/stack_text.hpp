#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How the shell reads what the backend's snippets and tools print.
namespace brindle::stack_text {

struct PortAndToken {
    std::optional<std::uint16_t> port;  // absent when line 1 is not a port number
    std::string token;                  // line 2, trimmed; empty when missing
};

// Line 1 is the API port, line 2 the device token; further lines are ignored.
PortAndToken parse_port_and_token(std::string_view output);

// An unsigned decimal count, or 0 for anything else.
std::size_t parse_run_count(std::string_view output);

// The reason a failed tenant registration gives: its last non-blank stderr line, decoded
// as UTF-8 with invalid bytes replaced, without any leading "tenant: ".
std::string tunnel_failure_reason(std::string_view stderr_bytes);

// The notification text for quitting with runs in flight.
std::string_view runs_interrupted_text(std::size_t count);

std::string_view trim(std::string_view text);

}  // namespace brindle::stack_text
