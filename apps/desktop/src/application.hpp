#pragma once

// The assembly of the application, shared by the program and its test driver.

#include "platform/app.hpp"

namespace brindle {

// Builds the application: the facilities, the managed Shared state, the setup hook that
// starts the start-up thread, and the compiled configuration made on a dedicated thread
// with an 8 MiB stack. Failures here end the process with a message; nothing can be shown
// in a window yet.
platform::App build_application();

// Runs the event loop with the run-event callback; never returns.
[[noreturn]] void run_application(const platform::App& app);

}  // namespace brindle
