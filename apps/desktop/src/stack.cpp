/*
 * Runs the backend as a child process and questions it. create fixes the interpreter and
 * environment that the later Python processes reuse; port_and_token sets the port that
 * wait_for_api dials, so it has to run first for a configured port to count. start_launcher fills
 * launcher and lifeline, and stop_launcher empties them. Start-up and quit may overlap, so
 * launcher_mutex is held for brief accesses and released before sleeps, connects or the wait for
 * the launcher's end.
 */
#include "stack.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "base/error.hpp"
#include "platform/notify.hpp"
#include "runtime.hpp"
#include "stack_text.hpp"

namespace brindle {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStopPoll = 100ms;
constexpr auto kConnectTimeout = 500ms;
constexpr auto kApiRetry = 200ms;
constexpr auto kTokenRetry = 300ms;

// True when something accepts a TCP connection on 127.0.0.1:port within the time-out.
// Nothing is sent: accepting is what readiness means.
bool accepts(std::uint16_t port, std::chrono::milliseconds timeout) {
    // Non-blocking, so that connect returns at once and the poll below, not the kernel's own
    // connect time-out, sets the limit.
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    if (errno != EINPROGRESS) {
        return false;
    }
    pollfd waiting{fd.get(), POLLOUT, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) {
        return false;
    }
    // poll also wakes for a failed attempt; a refused connection, for instance, leaves
    // ECONNREFUSED in SO_ERROR, and only 0 there means it was accepted.
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

// std::mutex cannot be moved, so the other members are moved by hand; a new member has to be added
// to this list.
Stack::Stack(Stack&& other) noexcept
    : python(std::move(other.python)),
      env(std::move(other.env)),
      launcher(std::move(other.launcher)),
      port(other.port),
      lifeline(std::move(other.lifeline)) {}

Stack Stack::create(const Layout& layout, std::filesystem::path python,
                    const std::string& search_path) {
    Stack stack;
    stack.python = std::move(python);
    stack.env = {
        {"PACKAGED", "1"},
        {"DIST_DIR", (layout.resource_dir / "dist").string()},
        {"FRPC", (layout.resource_dir / "frpc").string()},
        {"PATH", search_path},
    };
    return stack;
}

std::expected<void, std::string> Stack::start_launcher(const Layout& layout,
                                                       const std::string& token) {
    const auto log_path = layout.log_dir / "desktop.log";
    base::UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!log) {
        return std::unexpected("could not open the app log: " + base::os_error(errno));
    }
    base::UniqueFd out(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
    if (!out) {
        return std::unexpected(base::os_error(errno));
    }

    base::SpawnOptions options;
    options.program = python;
    options.args = {"-m", "backend.services.launch"};
    options.cwd = layout.data_dir;
    options.env = env;
    // Added to the copy only, so the probes that run with env do not get it; an empty token leaves
    // the variable out.
    if (!token.empty()) {
        options.env.emplace_back("AUTH_TOKEN", token);
    }
    options.out = base::Sink::to_fd(out.get());
    options.err = base::Sink::to_fd(log.get());
    options.new_process_group = true;

    // The lifeline: the launcher gets the read end as descriptor 3; the write end is
    // close-on-exec, so no other program this process starts can hold it open.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::unexpected("launcher: " + base::os_error(errno));
    }
    base::UniqueFd lifeline_in(ends[0]);
    base::UniqueFd lifeline_out(ends[1]);
    options.pass_fds = {lifeline_in.get()};
    options.env.emplace_back(kLifelineVariable, "3");

    auto child = base::Child::spawn(options);
    if (!child) {
        return std::unexpected("launcher: " + child.error());
    }
    std::lock_guard lock(launcher_mutex);
    launcher = std::move(*child);
    lifeline = std::move(lifeline_out);
    return {};
}

// Takes the child and its lifeline out under the lock, then signals and waits without it, so a
// wait_for_api in progress is not held up for the whole grace period. A second caller finds no
// child and returns at once.
std::optional<base::ExitStatus> Stack::stop_launcher(std::chrono::milliseconds grace) {
    std::optional<base::Child> child;
    base::UniqueFd line;
    {
        std::lock_guard lock(launcher_mutex);
        child = std::exchange(launcher, std::nullopt);
        // Kept in a local until return, so the launcher is sent SIGTERM before this end of the
        // pipe closes.
        line = std::move(lifeline);
    }
    if (!child) {
        return std::nullopt;
    }
    // A launcher that already ended (start-up reaped it) may have left its group behind;
    // kill_group signals that group only while it can still be the launcher's.
    (void)child->kill_group(SIGTERM);
    const auto deadline = Clock::now() + grace;
    while (true) {
        if (Clock::now() >= deadline) {
            (void)child->kill_group(SIGKILL);
            auto status = child->wait();
            return status ? std::optional(*status) : std::nullopt;
        }
        const auto exited = child->try_wait();
        // An empty outer value is a failed check, an empty inner one a launcher still running;
        // both keep polling until the deadline.
        if (exited && *exited) {
            return **exited;
        }
        std::this_thread::sleep_for(kStopPoll);
    }
}

std::expected<std::string, std::string> Stack::port_and_token() {
    auto output = runtime::probe(python, env, kPortAndTokenSnippet);
    if (!output) {
        return std::unexpected(output.error());
    }
    auto parsed = stack_text::parse_port_and_token(*output);
    // Output "70000\nabc" gives no port, since 70000 is above 65535: the old port stays and "abc"
    // is still returned. An empty token is a success too.
    if (parsed.port) {
        port = *parsed.port;
    }
    return std::move(parsed.token);
}

std::expected<void, std::string> Stack::wait_for_api(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        // Checked only between rounds: with the 90 s default, a round begun just before the end
        // can add a 500 ms connect and a 200 ms sleep, so the error may come near 90.7 s.
        if (Clock::now() >= deadline) {
            return std::unexpected("nothing answered on 127.0.0.1:" + std::to_string(port) +
                                   " — see supervisord.log");
        }
        // The exit is looked at before the port, so a dead launcher is reported even if some other
        // program accepts there.
        std::optional<base::ExitStatus> ended;
        {
            std::lock_guard lock(launcher_mutex);
            if (launcher) {
                const auto exited = launcher->try_wait();
                if (exited && *exited) {
                    ended = **exited;
                }
            }
        }
        if (ended) {
            return std::unexpected("the launcher exited (" + ended->describe() +
                                   ") — see desktop.log and supervisord.log");
        }
        if (accepts(port, kConnectTimeout)) {
            return {};
        }
        std::this_thread::sleep_for(kApiRetry);
    }
}

std::expected<std::string, std::string> Stack::local_token(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        auto token = runtime::probe(python, env, kTokenSnippet);
        if (!token) {
            return std::unexpected(token.error());
        }
        if (!token->empty()) {
            return token;
        }
        // Tested after the probe, so even a zero limit asks once. Only empty output is retried; a
        // failed probe ends the wait at once.
        if (Clock::now() >= deadline) {
            return std::unexpected("the API started but no local device token was written");
        }
        std::this_thread::sleep_for(kTokenRetry);
    }
}

void Stack::register_tunnel(const Layout& layout, const Reporter& report) {
    std::error_code ignored;
    // This file's presence marks the install as registered; with the error_code overload a failed
    // check counts as absent instead of throwing.
    if (std::filesystem::is_regular_file(layout.data_dir / "frpc-tunnel.toml", ignored)) {
        return;
    }
    report("registering this install with the tunnel");

    base::SpawnOptions options;
    options.program = python;
    options.args = {"-m", "backend.lib.tenant", "register"};
    options.cwd = layout.data_dir;
    options.env = env;
    options.out = base::Sink::pipe();
    options.err = base::Sink::pipe();
    auto child = base::Child::spawn(options);
    if (!child) {
        report("no tunnel: the registration could not be run (" + child.error() + ")");
        return;
    }
    auto result = child->collect();
    if (!result) {
        report("no tunnel: the registration could not be run (" + result.error() + ")");
        return;
    }
    if (result->status.success()) {
        report("registered — this install has its own tunnel");
        return;
    }
    // The module ran but exited with a failure: stderr "tenant: no quota\n" is reported as "no
    // tunnel: no quota".
    report("no tunnel: " + stack_text::tunnel_failure_reason(result->err));
}

std::size_t Stack::running_runs() {
    const auto output = runtime::probe(python, env, kRunCountSnippet);
    // A failed probe gives 0, so shutdown goes on without a warning.
    return output ? stack_text::parse_run_count(*output) : 0;
}

void warn_run_in_flight(std::size_t count) {
    platform::notify("Brindle", stack_text::runs_interrupted_text(count));
}

}  // namespace brindle
