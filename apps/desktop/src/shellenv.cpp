#include "shellenv.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include "base/process.hpp"
#include "base/utf8.hpp"

namespace brindle::shellenv {

namespace {

constexpr std::string_view kBegin = "__brindle_path_begin__";
constexpr std::string_view kEnd = "__brindle_path_end__";

// Prints PATH between the two markers, so that whatever the start-up files print around
// it (greetings, warnings) can be told apart from it.
std::string marker_script() {
    return "printf '" + std::string(kBegin) + "%s" + std::string(kEnd) + "' \"$PATH\"";
}

// The text between the markers, trimmed, or nothing.
std::optional<std::string> between_markers(std::string_view out) {
    auto begin = out.find(kBegin);
    if (begin == std::string_view::npos) {
        return std::nullopt;
    }
    out.remove_prefix(begin + kBegin.size());
    auto end = out.find(kEnd);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view value = base::trim(out.substr(0, end));
    if (value.empty()) {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace

std::filesystem::path login_shell() {
    const char* shell = std::getenv("SHELL");
    if (shell == nullptr || !base::is_utf8(shell)) {
        return "/bin/zsh";
    }
    return shell;
}

std::optional<std::string> login_path() {
    return login_path_from(login_shell());
}

std::optional<std::string> login_path_from(const std::filesystem::path& shell) {
    base::SpawnOptions options;
    options.program = shell;
    options.args = {"-ilc", marker_script()};
    options.out = base::Sink::pipe();
    auto child = base::Child::spawn(options);
    if (!child) {
        return std::nullopt;
    }
    auto deadline = std::chrono::steady_clock::now() + kLoginShellLimit;
    auto done = child->collect_until(deadline, kLoginShellPoll);
    if (!done) {
        // Still running at the deadline, or its state could not be read: kill it, and
        // reap it so that it does not linger as a zombie.
        (void)child->kill(SIGKILL);
        (void)child->wait();
        return std::nullopt;
    }
    if (!base::is_utf8(done->out)) {
        return std::nullopt;
    }
    return between_markers(done->out);
}

std::optional<std::filesystem::path> which(const std::string& name,
                                           const std::string& search_path) {
    std::string_view rest = search_path;
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            struct stat st;
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                (st.st_mode & 0111) != 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace brindle::shellenv
