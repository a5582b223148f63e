/*
 * Stops the backend once when the application quits, whichever exit event arrives first.
 */
#include "shutdown.hpp"

#include "shared.hpp"
#include "stack.hpp"
#include "status.hpp"

namespace brindle {

void shutdown(const platform::App& app) {
    auto& shared = app.state<Shared>();
    // exchange returns the previous value, so only the first caller sees false and goes on; an
    // exit after an exit request ends here.
    if (shared.shutdown_started.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    // The lock is held only for the take; the slow calls below run without it.
    std::shared_ptr<Stack> stack = shared.stack.take();
    if (!stack) {
        return;
    }
    // Asked before the stop, while the runs in flight can still be counted.
    const std::size_t running = stack->running_runs();
    if (running > 0) {
        say(app, "quitting with " + std::to_string(running) + " run(s) in flight — stopping them");
        warn_run_in_flight(running);
    }
    stack->stop_launcher();
    say(app, "stopped the launcher and everything under it");
}

void on_run_event(const platform::App& app, platform::RunEvent event) {
    if (event == platform::RunEvent::exit_requested || event == platform::RunEvent::exit) {
        shutdown(app);
    }
}

}  // namespace brindle
