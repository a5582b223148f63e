#pragma once

#include <string_view>

namespace brindle::platform {

// Shows a desktop notification through org.freedesktop.Notifications on the session bus
// and waits for the answer. Without a session bus or a notification service nothing
// happens; no failure is reported.
void notify(std::string_view title, std::string_view body);

}  // namespace brindle::platform
