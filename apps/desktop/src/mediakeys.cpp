#include "mediakeys.hpp"

#include "config.hpp"
#include "platform/app.hpp"
#include "platform/media_keys.hpp"

namespace brindle::mediakeys {

void install(const platform::App& app) {
    platform::serve_media_keys([app] {
        // With the board window closed the press is still handled, and nothing happens.
        (void)app.eval(kBoardLabel, kToggleScript);
    });
}

}  // namespace brindle::mediakeys
