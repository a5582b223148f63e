#pragma once

// Decimal numbers in text the shell reads from other programs.

#include <cstdint>
#include <optional>
#include <string_view>

namespace brindle::base {

// One unsigned decimal no greater than `max`, optionally with a leading "+", and nothing
// else (no white space, no sign "-", no digits beyond the range).
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);

}  // namespace brindle::base
