#pragma once

// The search path of the user's login shell, and program lookup along a search path.
//
// A desktop application inherits the session's PATH, not the one the user's shell builds
// from its start-up files, so the shell asks the login shell once per start and then hands
// that text explicitly to every program it starts. Its own environment is never changed.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace brindle::shellenv {

// How long the login shell may take to print its PATH, and how often it is asked.
inline constexpr std::chrono::seconds kLoginShellLimit{8};
inline constexpr std::chrono::milliseconds kLoginShellPoll{50};

// The login shell to ask: SHELL, or "/bin/zsh" when SHELL is unset or not valid UTF-8.
// An empty SHELL stays empty (and so cannot be started).
std::filesystem::path login_shell();

// The PATH of the user's interactive login shell, trimmed; nothing if it cannot be read
// (the shell cannot start, hangs past the limit, prints no markers or an empty PATH).
std::optional<std::string> login_path();

// The same, asking the given shell program.
std::optional<std::string> login_path_from(const std::filesystem::path& shell);

// The first `dir/name` along `search_path` (":"-separated; empty pieces skipped) that is a
// regular file, symbolic links followed, with an execute bit set. Returned as joined.
std::optional<std::filesystem::path> which(const std::string& name, const std::string& search_path);

}  // namespace brindle::shellenv
