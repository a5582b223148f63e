#pragma once

// The shell's handle on the backend while it runs: the launcher process and its group,
// the API port, and the few facts the shell reads from the backend with snippets.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/process.hpp"
#include "paths.hpp"
#include "reporter.hpp"

namespace brindle {

// The snippets the shell runs with the environment's interpreter.
inline constexpr const char* kPortAndTokenSnippet =
    "from backend.lib import config\nfrom backend.lib.devices import store\n"
    "print(config.API_PORT)\nprint(store.local_token())\n";
inline constexpr const char* kTokenSnippet =
    "from backend.lib.devices import store\nprint(store.local_token())\n";
inline constexpr const char* kRunCountSnippet =
    "from backend.lib.runs import store\nprint(len(store.list_running_runs()))\n";

inline constexpr std::uint16_t kDefaultApiPort = 8710;
// How long the launcher's group has to end after SIGTERM before it is killed.
inline constexpr std::chrono::seconds kStopGrace{45};
inline constexpr std::chrono::seconds kApiDeadline{90};
inline constexpr std::chrono::seconds kTokenDeadline{10};

// The variable that tells the launcher which descriptor is its lifeline.
inline constexpr const char* kLifelineVariable = "BRINDLE_LIFELINE";

// The handle is shared by the start-up thread, which watches the launcher while it waits
// for the API, and by the quit, which may stop the launcher at any moment after it started;
// `launcher` and `lifeline` are therefore touched only under `launcher_mutex`.
struct Stack {
    std::filesystem::path python;
    base::EnvPairs env;  // PACKAGED, DIST_DIR, FRPC, PATH, in this order
    std::optional<base::Child> launcher;
    std::uint16_t port = kDefaultApiPort;
    // The write end of the launcher's lifeline: a pipe whose other end the launcher
    // watches. Only this process holds it, so however this process ends, the launcher sees
    // the end of the pipe and stops everything it started.
    base::UniqueFd lifeline;
    mutable std::mutex launcher_mutex;

    Stack() = default;
    // Moves happen only before the handle is shared, so the mutex is not carried over.
    Stack(Stack&& other) noexcept;

    // Builds the handle: no launcher yet and the default port. Cannot fail.
    static Stack create(const Layout& layout, std::filesystem::path python,
                        const std::string& search_path);

    // Starts `python -m backend.services.launch` in data_dir as the leader of a new
    // process group, with both output streams appended to desktop.log.
    std::expected<void, std::string> start_launcher(const Layout& layout, const std::string& token);
    // SIGTERM to the launcher's group, then SIGKILL once `grace` has passed; then lets go
    // of the lifeline. Returns how the launcher ended, if that could be learned. Does
    // nothing without a launcher, so a second call is harmless.
    std::optional<base::ExitStatus> stop_launcher(std::chrono::milliseconds grace = kStopGrace);

    // Reads the API port (kept in `port` when valid) and returns the launcher token.
    std::expected<std::string, std::string> port_and_token();
    // Waits until 127.0.0.1:port accepts a connection, or the launcher exits.
    std::expected<void, std::string> wait_for_api(
        std::chrono::milliseconds deadline = kApiDeadline);
    // The local device token, retried while the backend has not written it yet.
    std::expected<std::string, std::string> local_token(
        std::chrono::milliseconds deadline = kTokenDeadline);

    // Registers this install with the tunnel once; every outcome is only reported.
    void register_tunnel(const Layout& layout, const Reporter& report);

    // The number of runs in flight; any failure counts as none.
    std::size_t running_runs();
};

// Tells the user, with a desktop notification, that quitting interrupted `count` runs.
void warn_run_in_flight(std::size_t count);

}  // namespace brindle
