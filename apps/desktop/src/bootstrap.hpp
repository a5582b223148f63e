#pragma once

#include "platform/app.hpp"

namespace brindle {

// The start-up sequence, run on the detached start-up thread. The first failing step ends
// it through the failure path: the "failed: {error}" status line, then the failed event.
void bootstrap(platform::App app);

}  // namespace brindle
