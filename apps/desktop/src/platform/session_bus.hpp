#pragma once

namespace brindle::platform {

// True when a session bus can be reached without starting one. Without an address GIO
// would autolaunch a private bus daemon through X11, which would outlive the application.
bool has_session_bus();

}  // namespace brindle::platform
