// brindle-update-helper: the privileged step of an update, for an installation this user may
// not replace. pkexec runs it as root; it takes the release on its standard input and no
// arguments, verifies the release with the key built into it, and replaces the
// installation it belongs to (base/update_helper.hpp). It needs neither GTK nor a display.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/semver.hpp"
#include "base/update_helper.hpp"
#include "brindle_build_settings.hpp"

int main(int argc, char**) {
    if (argc != 1) {
        std::fprintf(stderr,
                     "brindle-update-helper: takes no arguments; the release comes on "
                     "standard input\n");
        return 2;
    }
    const auto version = brindle::base::Version::parse(brindle::build_settings::kVersion);
    if (!version) {
        std::fprintf(stderr, "brindle-update-helper: %s\n", version.error().c_str());
        return 1;
    }
    brindle::base::StepHook after_step;
#ifdef BRINDLE_HELPER_TEST_HOOKS
    // Only the tests' build of the helper has this: it ends the helper as a crash would,
    // right after the named step, so that the tests can see what a crash leaves.
    if (const char* stop = std::getenv("BRINDLE_HELPER_CRASH_AFTER"); stop != nullptr) {
        after_step = [stop](std::string_view step) {
            if (step == stop) {
                std::raise(SIGKILL);
            }
        };
    }
#endif
    auto done = brindle::base::run_update_helper(STDIN_FILENO, "/proc/self/exe",
                                                 brindle::build_settings::kUpdatePubkey, *version,
                                                 after_step);
    if (!done) {
        std::fprintf(stderr, "brindle-update-helper: %s\n", done.error().c_str());
        return 1;
    }
    return 0;
}
