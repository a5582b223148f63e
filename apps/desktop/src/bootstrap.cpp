#include "bootstrap.hpp"

#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/process.hpp"
#include "base/utf8.hpp"
#include "board.hpp"
#include "paths.hpp"
#include "runtime.hpp"
#include "script.hpp"
#include "shared.hpp"
#include "shellenv.hpp"
#include "stack.hpp"
#include "status.hpp"
#include "update.hpp"

namespace brindle {

namespace {

// The process's own PATH, for when the login shell's cannot be read.
std::string inherited_path() {
    const char* path = std::getenv("PATH");
    if (path == nullptr || !base::is_utf8(path)) {
        return "";
    }
    return path;
}

// Runs `side` on a thread of its own while `main` runs on this one, and returns what `main`
// returned once both are done. Without a thread to spare, `side` runs first.
template <typename Side, typename Main>
auto alongside(Side side, Main main) -> decltype(main()) {
    std::optional<std::thread> thread;
    try {
        thread.emplace(side);
    } catch (const std::system_error&) {
        side();
    }
    auto result = main();
    if (thread) {
        thread->join();
    }
    return result;
}

// The steps in order; the first error text ends the sequence.
std::expected<void, std::string> start(const platform::App& app) {
    auto& shared = app.state<Shared>();
    const Reporter report = make_reporter(app);

    auto layout = Layout::resolve(app);
    if (!layout) {
        return std::unexpected(layout.error());
    }

    say(app, "reading your shell's PATH");
    std::string search_path;
    if (auto login = shellenv::login_path()) {
        search_path = std::move(*login);
    } else {
        say(app, "could not read your login shell's PATH — using the one the file manager gave us");
        search_path = inherited_path();
    }

    auto python = runtime::ensure(*layout, search_path, report);
    if (!python) {
        return std::unexpected(python.error());
    }

    auto stack = std::make_shared<Stack>(Stack::create(*layout, *python, search_path));
    // The registration and the port-and-token snippet are two interpreters that need
    // nothing from each other, so they run side by side; the launcher waits for both, as it
    // reads the tunnel's configuration when it starts.
    auto launcher_token = alongside([&] { stack->register_tunnel(*layout, report); },
                                    [&] { return stack->port_and_token(); });
    if (!launcher_token) {
        return std::unexpected(launcher_token.error());
    }

    // A quit that came while this thread was provisioning ends the process soon; a
    // launcher started now would outlive it.
    if (shared.shutdown_started.load(std::memory_order_acquire)) {
        return {};
    }
    say(app, "starting the worker, the api and the mcp server");
    if (auto started = stack->start_launcher(*layout, *launcher_token); !started) {
        return std::unexpected(started.error());
    }
    // Kept where quitting finds it from the moment the launcher runs, so a quit during the
    // wait below stops it too. A failure from here on leaves it running, so that its logs
    // and state can be looked at, until the app quits.
    shared.stack.store(stack);
    if (shared.shutdown_started.load(std::memory_order_acquire)) {
        // The quit began before the store and found nothing to stop; whatever it did not
        // take is stopped here (the lifeline stops it anyway should the process end first).
        if (auto missed = shared.stack.take()) {
            missed->stop_launcher();
        }
        return {};
    }
    if (auto ready = stack->wait_for_api(); !ready) {
        return std::unexpected(ready.error());
    }
    auto device_token = stack->local_token();
    if (!device_token) {
        return std::unexpected(device_token.error());
    }

    say(app, "Brindle is up on " + api_base(stack->port));

    // The handle may already have been taken by a quit; the page then gets the default.
    const auto stored = shared.stack.copy();
    std::string script =
        page_script(api_base(stored ? stored->port : kDefaultApiPort), *device_token);
    if (auto queued = app.dispatch(
            [app, script = std::move(script)]() mutable { open_board(app, std::move(script)); });
        !queued) {
        say(app, "failed: " + queued.error());
    }
    return {};
}

}  // namespace

void bootstrap(platform::App app) {
    if (auto started = start(app); !started) {
        // A failure in the first steps comes within milliseconds, before the splash page
        // listens; the window shell keeps events nobody listened to for the first page that
        // does, so the failure is still shown.
        report_failure(app, started.error());
        return;
    }
    update::watch(app);
}

}  // namespace brindle
