#include "bootstrap.hpp"

#include <chrono>
#include <expected>
#include <string>

#include "paths.hpp"
#include "status.hpp"

namespace brindle {

namespace {

constexpr std::chrono::seconds kSplashWait{5};

// The steps in order; the first error text ends the sequence.
std::expected<void, std::string> start(const platform::App& app) {
    auto layout = Layout::resolve(app);
    if (!layout) {
        return std::unexpected(layout.error());
    }
    auto wheel = layout->wheel();
    if (!wheel) {
        return std::unexpected(wheel.error());
    }
    return {};
}

}  // namespace

void bootstrap(platform::App app) {
    // Events reach only pages that listen, and a failure in the first steps comes within
    // milliseconds, long before the splash page has loaded. Waiting until the splash listens
    // for the failure (or a few seconds have passed) keeps that failure from being lost.
    app.wait_for_listener(kFailedEvent, kSplashWait);
    if (auto started = start(app); !started) {
        report_failure(app, started.error());
    }
}

}  // namespace brindle
