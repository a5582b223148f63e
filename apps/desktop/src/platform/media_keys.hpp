#pragma once

#include <functional>

namespace brindle::platform {

// Serves an MPRIS player, "org.mpris.MediaPlayer2.brindle", on the session bus for the
// life of the process, so that the desktop's media keys and sound applets reach the
// application. Its PlayPause, Play and Pause methods each call `on_toggle` once, on the
// main thread; every other method does nothing. Without a session bus, or when the name
// cannot be owned, nothing happens. Main thread only; call it once.
void serve_media_keys(std::function<void()> on_toggle);

}  // namespace brindle::platform
