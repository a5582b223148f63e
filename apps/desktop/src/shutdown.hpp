#pragma once

#include "platform/app.hpp"

namespace brindle {

// Stops the service stack at most once per process: counts the runs in flight and warns
// about them, then stops the launcher with everything under it. Runs on the main thread and
// blocks it until the launcher's group has ended.
void shutdown(const platform::App& app);

// The run-event callback: both the exit request and the exit reach shutdown; no exit is
// ever vetoed.
void on_run_event(const platform::App& app, platform::RunEvent event);

}  // namespace brindle
