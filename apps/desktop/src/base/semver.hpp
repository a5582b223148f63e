#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::base {

// A semantic version (semver.org 2.0): MAJOR.MINOR.PATCH with optional pre-release
// identifiers after "-" and build metadata after "+".
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;
    std::string build;

    static std::expected<Version, std::string> parse(std::string_view text);
    std::string to_string() const;

    // Precedence as semver defines it; build metadata does not take part.
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

}  // namespace brindle::base
