#pragma once

#include "platform/app.hpp"

namespace brindle::platform {

// Exit and relaunch for pages: "process.exit" (args {"code": n}) and "process.relaunch".
// Relaunch re-executes the program after the event loop has ended and the exit events
// have been handled.
Facility process_facility();

// The updater's settings: "endpoints", a list of https URLs, and "pubkey", the public key
// that update signatures are checked against. Pages get no updater command; the program
// drives updates itself.
Facility updater_facility();

}  // namespace brindle::platform
