#include "runtime.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/error.hpp"
#include "base/number.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "shellenv.hpp"

namespace brindle::runtime {

namespace {

constexpr const char* kFirstRun =
    "installing Brindle \u2014 first run only, and it can take a few minutes";
constexpr const char* kUpdate =
    "installing this update's Brindle \u2014 once per update, and it can take a few minutes";
constexpr const char* kCreating = "creating a Python environment";
constexpr const char* kFetching = "no Python 3.12+ found \u2014 fetching one with uv";

std::string no_python_message() {
    return "Brindle needs Python " + std::to_string(kMinMajor) + "." + std::to_string(kMinMinor) +
           " or newer, and none was found on your PATH.\n"
           "Install one (`sudo apt install python3` where that is 3.12 or newer, as on Debian 13) "
           "or install uv (`pipx install uv`), then reopen Brindle.";
}

bool regular_file_at(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads at most `limit` bytes of a file; nothing if it cannot be opened or read.
std::optional<std::string> read_small(const std::filesystem::path& path, std::size_t limit) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    std::string text(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        ssize_t n = ::read(fd.get(), text.data() + got, limit - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

// Replaces the file's content; the error is the operating system's text.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view content) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) {
        return std::unexpected(base::os_error(errno));
    }
    while (!content.empty()) {
        ssize_t n = ::write(fd.get(), content.data(), content.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(base::os_error(errno));
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd.release()) != 0) {
        return std::unexpected(base::os_error(errno));
    }
    return {};
}

// Whether a candidate interpreter runs and reports a version new enough.
bool acceptable(const std::filesystem::path& candidate, std::chrono::milliseconds limit) {
    base::SpawnOptions options;
    options.program = candidate;
    options.args = {"-c", kVersionScript};
    options.out = base::Sink::pipe();
    auto child = base::Child::spawn(options);
    if (!child) {
        return false;
    }
    auto done = child->collect_until(std::chrono::steady_clock::now() + limit,
                                     std::chrono::milliseconds(50));
    if (!done) {
        // A candidate that hangs would otherwise hold start-up for good.
        (void)child->kill(SIGKILL);
        (void)child->wait();
        return false;
    }
    if (!done->status.success()) {
        return false;
    }
    auto version = parse_version(base::lossy_utf8(done->out));
    return version && (version->first > kMinMajor ||
                       (version->first == kMinMajor && version->second >= kMinMinor));
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_version(std::string_view output) {
    std::string_view text = base::trim(output);
    auto space = text.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    auto major = base::parse_unsigned(text.substr(0, space), UINT32_MAX);
    auto minor = base::parse_unsigned(text.substr(space + 1), UINT32_MAX);
    if (!major || !minor) {
        return std::nullopt;
    }
    return std::pair{static_cast<std::uint32_t>(*major), static_cast<std::uint32_t>(*minor)};
}

std::optional<std::filesystem::path> find_python(const std::string& search_path,
                                                 std::chrono::milliseconds limit) {
    for (const char* name : kCandidates) {
        auto found = shellenv::which(name, search_path);
        if (found && acceptable(*found, limit)) {
            return found;
        }
    }
    return std::nullopt;
}

std::expected<void, std::string> run(const Command& command, const std::string& search_path) {
    base::SpawnOptions options;
    options.program = command.program;
    options.args = command.args;
    options.env = {{"PATH", search_path}};
    options.cwd = command.cwd;
    options.out = base::Sink::pipe();
    options.err = base::Sink::pipe();
    auto child = base::Child::spawn(options);
    if (!child) {
        return std::unexpected(quoted(command.program) + " could not be started: " + child.error());
    }
    auto done = child->collect();
    if (!done) {
        return std::unexpected(quoted(command.program) + " failed: " + done.error());
    }
    if (done->status.success()) {
        return {};
    }
    std::string output = base::lossy_utf8(done->err);
    if (base::trim(output).empty()) {
        output = base::lossy_utf8(done->out);
    }
    std::string reason = tail(output);
    if (reason.empty()) {
        // A program that dies without a word still gets a reason in the message.
        reason = done->status.describe();
    }
    return std::unexpected(quoted(command.program) + " failed: " + reason);
}

std::expected<std::string, std::string> probe(
    const std::filesystem::path& python,
    const std::vector<std::pair<std::string, std::string>>& env, const std::string& snippet) {
    base::SpawnOptions options;
    options.program = python;
    options.args = {"-c", snippet};
    options.env = env;
    options.out = base::Sink::pipe();
    options.err = base::Sink::pipe();
    auto child = base::Child::spawn(options);
    if (!child) {
        return std::unexpected(python.native() + ": " + child.error());
    }
    auto done = child->collect();
    if (!done) {
        return std::unexpected(python.native() + ": " + done.error());
    }
    if (done->status.success()) {
        return std::string(base::trim(base::lossy_utf8(done->out)));
    }
    return std::unexpected(tail(base::lossy_utf8(done->err)));
}

std::string tail(std::string_view text) {
    std::vector<std::string_view> kept;
    while (!text.empty()) {
        auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!base::trim(line).empty()) {
            kept.push_back(line);
        }
        if (lf == std::string_view::npos) {
            break;
        }
        text.remove_prefix(lf + 1);
    }
    std::size_t first = kept.size() > kTailLines ? kept.size() - kTailLines : 0;
    std::string out;
    for (std::size_t i = first; i < kept.size(); ++i) {
        if (i > first) {
            out += '\n';
        }
        out += kept[i];
    }
    return out;
}

std::string quoted(const std::filesystem::path& path) {
    std::string_view s = path.native();
    std::string out = "\"";
    char buf[16];
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        const int n = base::sequence_length(s.substr(i));
        if (n < 0) {
            std::snprintf(buf, sizeof buf, "\\x%02X", lead);
            out += buf;
            ++i;
            continue;
        }
        const auto len = static_cast<std::size_t>(n);
        const std::string_view seq = s.substr(i, len);
        // The code point, for telling control characters apart.
        const char32_t c = base::decode(seq, n);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += seq;
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

std::filesystem::path env_dir(const Layout& layout) {
    return layout.data_dir / "runtime";
}
std::filesystem::path env_python(const Layout& layout) {
    return env_dir(layout) / "bin/python3";
}
std::filesystem::path marker_path(const Layout& layout) {
    return env_dir(layout) / ".installed-from";
}

std::string marker_for(const std::filesystem::path& wheel) {
    struct stat st;
    std::uint64_t size =
        ::stat(wheel.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return base::lossy_utf8(wheel.filename().native()) + " " + std::to_string(size) + "\n";
}

std::expected<std::filesystem::path, std::string> ensure(const Layout& layout,
                                                         const std::string& search_path,
                                                         const Reporter& report) {
    auto chosen = layout.wheel();
    if (!chosen) {
        return std::unexpected(chosen.error());
    }
    // The tools get absolute paths, whatever the caller's working directory.
    const std::filesystem::path wheel = std::filesystem::absolute(*chosen);
    const std::filesystem::path dir = std::filesystem::absolute(env_dir(layout));
    const std::filesystem::path python = dir / "bin/python3";
    const std::filesystem::path marker = dir / ".installed-from";
    const std::string expected = marker_for(wheel);

    if (regular_file_at(python) && read_small(marker, expected.size() + 1) == expected) {
        return python;
    }

    report(regular_file_at(python) ? kUpdate : kFirstRun);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);

    auto uv = shellenv::which("uv", search_path);
    auto found = find_python(search_path);
    Command create;
    if (found && uv) {
        report(kCreating);
        create = {*uv, {"venv", dir.native(), "--python", found->native()}, std::nullopt};
    } else if (found) {
        report(kCreating);
        create = {*found, {"-m", "venv", dir.native()}, std::nullopt};
    } else if (uv) {
        report(kFetching);
        create = {*uv, {"venv", dir.native(), "--python", "3.12"}, std::nullopt};
    } else {
        return std::unexpected(no_python_message());
    }
    if (auto made = run(create, search_path); !made) {
        return std::unexpected(made.error());
    }

    uv = shellenv::which("uv", search_path);
    Command install =
        uv ? Command{*uv, {"pip", "install", "--python", python.native(), wheel.native()}, {}}
           : Command{python, {"-m", "pip", "install", wheel.native()}, {}};
    if (auto installed = run(install, search_path); !installed) {
        return std::unexpected(installed.error());
    }

    if (auto written = write_file(marker, expected); !written) {
        return std::unexpected("could not write " + marker.native() + ": " + written.error());
    }
    return python;
}

}  // namespace brindle::runtime
