#pragma once

// A small stand-in for std::format, which GCC 12's library lacks: each "{}" in the pattern
// takes the next argument; "{{" and "}}" are literal braces. Arguments are text, numbers
// or paths.

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>

namespace brindle::text {

inline void append(std::string& out, std::string_view value) {
    out += value;
}
inline void append(std::string& out, const std::string& value) {
    out += value;
}
inline void append(std::string& out, const char* value) {
    out += value;
}
inline void append(std::string& out, const std::filesystem::path& value) {
    out += value.string();
}
inline void append(std::string& out, char value) {
    out += value;
}
inline void append(std::string& out, bool value) {
    out += value ? "true" : "false";
}
template <std::integral T>
void append(std::string& out, T value) {
    out += std::to_string(value);
}

namespace detail {

inline void format_into(std::string& out, std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        out += pattern[i];
        if ((pattern[i] == '{' || pattern[i] == '}') && i + 1 < pattern.size() &&
            pattern[i + 1] == pattern[i]) {
            ++i;
        }
    }
}

template <typename First, typename... Rest>
void format_into(std::string& out, std::string_view pattern, const First& first,
                 const Rest&... rest) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if ((c == '{' || c == '}') && i + 1 < pattern.size() && pattern[i + 1] == c) {
            out += c;
            ++i;
        } else if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
            append(out, first);
            format_into(out, pattern.substr(i + 2), rest...);
            return;
        } else {
            out += c;
        }
    }
}

}  // namespace detail

template <typename... Args>
std::string format(std::string_view pattern, const Args&... args) {
    std::string out;
    out.reserve(pattern.size() + 16 * sizeof...(Args));
    detail::format_into(out, pattern, args...);
    return out;
}

}  // namespace brindle::text
