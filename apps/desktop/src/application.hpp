#pragma once

// The assembly of the application, shared by the program and its test driver.

#include <cstddef>
#include <functional>

#include "platform/app.hpp"
#include "platform/instance.hpp"

namespace brindle {

// The stack of the thread that makes the configuration.
inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it to end; false
// when no such thread could be made (and `work` did not run).
bool run_on_stack(std::size_t stack_bytes, std::function<void()> work);

// The compiled configuration, made on a thread with a kContextStackSize stack. A failure
// ends the process with a message.
platform::Context context_on_big_stack();

// Where this Brindle claims the session: the application's name on the bus, and
// ~/.brindle/desktop.lock where there is no bus.
platform::InstanceSpec instance_spec();

// Builds the application, once this process has the session (platform/instance.hpp): a
// second launch asks the first to come forward and ends here with status 0. Then the
// facilities, the managed Shared state, the setup hook that
// starts the start-up thread, and the compiled configuration made on a dedicated thread
// with an 8 MiB stack. Failures here end the process with a message; nothing can be shown
// in a window yet.
platform::App build_application();

// Runs the event loop with the run-event callback; never returns.
[[noreturn]] void run_application(const platform::App& app);

}  // namespace brindle
