#pragma once

// The media keys bridge: play, pause and play/pause from the desktop reach the board page
// as one "brindle:media-toggle" event.

namespace brindle {

namespace platform {
class App;
}

namespace mediakeys {

// The script each key press runs in the board page.
inline constexpr const char* kToggleScript =
    "window.dispatchEvent(new Event(\"brindle:media-toggle\"))";

// Main thread, once, after the board window has been built. Never fails: without a
// session bus the keys simply do not reach the board.
void install(const platform::App& app);

}  // namespace mediakeys
}  // namespace brindle
