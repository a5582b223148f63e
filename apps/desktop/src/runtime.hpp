#pragma once

// The shell's Python side: finding an interpreter, running provisioning commands and
// snippets, and keeping the private environment under ~/.brindle/runtime in step with the
// wheel this build ships.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "paths.hpp"
#include "reporter.hpp"

namespace brindle::runtime {

// The oldest Python the backend runs on.
inline constexpr std::uint32_t kMinMajor = 3;
inline constexpr std::uint32_t kMinMinor = 12;

// Interpreter names tried in this order along the search path.
inline constexpr const char* kCandidates[] = {"python3.14", "python3.13", "python3.12", "python3",
                                              "python"};

// Printed by a candidate to tell its version: major and minor, one space between.
inline constexpr const char* kVersionScript = "import sys; print('%d %d' % sys.version_info[:2])";

// How long a candidate may take to tell its version before it is killed and passed over.
inline constexpr std::chrono::seconds kVersionProbeLimit{15};

// How many non-blank lines of a failing program's output an error message keeps.
inline constexpr std::size_t kTailLines = 6;

// A provisioning command: an explicit program path and its arguments (bytes, one each).
struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;  // inherited when unset
};

// (major, minor) from a version script's output: "3 12" once trimmed; each part an
// unsigned 32-bit decimal with an optional leading "+". Anything else is nothing.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_version(std::string_view output);

// The first acceptable interpreter along the search path, as `shellenv::which` found it:
// one that runs the version script, exits 0 and reports at least 3.12. A candidate still
// running after `limit` is killed and passed over.
std::optional<std::filesystem::path> find_python(
    const std::string& search_path, std::chrono::milliseconds limit = kVersionProbeLimit);

// Runs a command to its end with PATH set to the search path and everything else
// inherited. Fails with "{program} could not be started: {error}" or
// "{program} failed: {tail of its output}", {program} quoted.
std::expected<void, std::string> run(const Command& command, const std::string& search_path);

// Runs `python -c snippet` with the given variables set over the inherited environment
// (later pairs win). Yields its trimmed standard output, or fails with "{python}: {error}"
// when it cannot start, or with the tail of its standard error when it exits non-zero.
std::expected<std::string, std::string> probe(
    const std::filesystem::path& python,
    const std::vector<std::pair<std::string, std::string>>& env, const std::string& snippet);

// The last kTailLines non-blank lines of a text, joined by line feeds.
std::string tail(std::string_view text);

// A path as error messages show it: in double quotes, with quotes, backslashes and control
// characters escaped, and bytes that are not UTF-8 written as \xNN.
std::string quoted(const std::filesystem::path& path);

// The private environment's interpreter and marker, under `data_dir`/runtime.
std::filesystem::path env_dir(const Layout& layout);
std::filesystem::path env_python(const Layout& layout);
std::filesystem::path marker_path(const Layout& layout);

// What the marker holds for a wheel: "{file name} {size}\n".
std::string marker_for(const std::filesystem::path& wheel);

// Makes sure the private environment holds the shipped wheel, building it from scratch
// when it does not, and returns its interpreter. An up-to-date environment costs a
// directory listing, two file-status queries and one small read, and starts no process.
std::expected<std::filesystem::path, std::string> ensure(const Layout& layout,
                                                         const std::string& search_path,
                                                         const Reporter& report);

}  // namespace brindle::runtime
