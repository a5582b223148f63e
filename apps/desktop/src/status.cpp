/*
 * Sends status and failure texts to the pages as JSON and keeps the status lines in a log file.
 * say does both, event first; report_failure builds on it and then emits the bare error, while
 * make_reporter wraps it as a callback.
 */
#include "status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/paths.hpp"
#include "platform/app.hpp"

namespace brindle {

std::string json_string(std::string_view text) {
    // dump throws on invalid UTF-8 unless told to replace it; the false keeps non-ASCII characters
    // as they are instead of escaping them.
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void log_line_in(const std::filesystem::path& home, const std::string& line) {
    std::filesystem::path dir = home / ".brindle" / "logs";
    if (!base::create_dir_all(dir, 0777)) {
        return;
    }
    std::filesystem::path file = dir / "desktop.log";
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return;
    }
    // One write call, so that lines from several threads and from the launcher, which
    // appends to the same file, do not interleave within a line.
    std::string record = "desktop: " + line + "\n";
    std::size_t done = 0;
    // A short write leaves a remainder, which the next pass sends; an error or a zero result drops
    // it.
    while (done < record.size()) {
        ssize_t n = ::write(fd, record.data() + done, record.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void log_line(const platform::App& app, const std::string& line) {
    auto home = app.home_dir();
    if (!home) {
        return;
    }
    log_line_in(*home, line);
}

void say(const platform::App& app, const std::string& line) {
    (void)app.emit_all(kStatusEvent, json_string(line));
    log_line(app, line);
}

void emit_failed(const platform::App& app, const std::string& error) {
    (void)app.emit_all(kFailedEvent, json_string(error));
}

void report_failure(const platform::App& app, const std::string& error) {
    say(app, "failed: " + error);
    emit_failed(app, error);
}

Reporter make_reporter(const platform::App& app) {
    // The app handle is captured by copy, so the reporter does not depend on the caller's
    // reference staying alive.
    return [app](const std::string& line) { say(app, line); };
}

}  // namespace brindle
