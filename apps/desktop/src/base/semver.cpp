#include "base/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace brindle::base {
namespace {

bool is_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t pos = s.find(sep, start);
        out.push_back(s.substr(start, pos - start));
        if (pos == std::string_view::npos) {
            return out;
        }
        start = pos + 1;
    }
}

// A numeric part: digits without a leading zero (except "0" itself) that fit 64 bits.
std::expected<std::uint64_t, std::string> number(std::string_view s, std::string_view what) {
    if (!is_digits(s)) {
        return std::unexpected("invalid " + std::string(what) + " version number '" +
                               std::string(s) + "'");
    }
    if (s.size() > 1 && s[0] == '0') {
        return std::unexpected("leading zero in the " + std::string(what) + " version number");
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::unexpected("the " + std::string(what) + " version number is too large");
    }
    return value;
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
    Version v;
    std::string_view rest = text;
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        for (auto id : split(build, '.')) {
            if (!is_identifier(id)) {
                return std::unexpected("invalid build metadata in '" + std::string(text) + "'");
            }
        }
        v.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto id : split(rest.substr(dash + 1), '.')) {
            if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) {
                return std::unexpected("invalid pre-release in '" + std::string(text) + "'");
            }
            v.pre.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    auto parts = split(rest, '.');
    if (parts.size() != 3) {
        return std::unexpected("'" + std::string(text) +
                               "' is not a version of the form MAJOR.MINOR.PATCH");
    }
    auto major = number(parts[0], "major");
    auto minor = number(parts[1], "minor");
    auto patch = number(parts[2], "patch");
    for (const auto* n : {&major, &minor, &patch}) {
        if (!*n) {
            return std::unexpected(n->error());
        }
    }
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::string Version::to_string() const {
    std::string s =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre.size(); ++i) {
        s += (i == 0 ? "-" : ".") + pre[i];
    }
    if (!build.empty()) {
        s += "+" + build;
    }
    return s;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
    if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
        c != 0) {
        return c;
    }
    // A version without pre-release identifiers ranks above any with them.
    if (pre.empty() || other.pre.empty()) {
        return pre.empty() <=> other.pre.empty();
    }
    for (std::size_t i = 0; i < std::min(pre.size(), other.pre.size()); ++i) {
        const std::string& a = pre[i];
        const std::string& b = other.pre[i];
        bool an = is_digits(a);
        bool bn = is_digits(b);
        if (an && bn) {
            // Numeric identifiers compare by value; without leading zeros that is length,
            // then text.
            if (auto c = a.size() <=> b.size(); c != 0) {
                return c;
            }
        } else if (an != bn) {
            return an ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        if (auto c = a.compare(b) <=> 0; c != 0) {
            return c;
        }
    }
    return pre.size() <=> other.pre.size();
}

}  // namespace brindle::base
