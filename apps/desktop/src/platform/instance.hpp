#pragma once

// One Brindle per user session. A second launch (the menu entry clicked again, a login
// item, a terminal) must not start a second backend beside the first, whose launcher would
// stop the first's backend and interrupt its runs. It hands over instead: the running
// Brindle brings its window forward and the second one ends without starting anything.
//
// The session's Brindle owns a well-known name on the session bus and answers the
// freedesktop application interface's Activate there, as GApplication does. Where there is
// no session bus, a lock file under ~/.brindle decides, and a socket beside it carries the
// request to come forward.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace brindle::platform {

struct InstanceSpec {
    // The application's name on the bus ("com.brindle.desktop").
    std::string bus_name;
    // The lock file used without a bus (~/.brindle/desktop.lock); its socket is the same
    // path with ".sock" in place of ".lock".
    std::filesystem::path lock_file;
};

// Held by the session's Brindle for as long as it runs.
class Instance {
  public:
    // Claims the session for this process. The result is the claim, or an empty pointer
    // when another Brindle has the session and has been asked to come forward: the caller
    // then ends at once. Fails only when another Brindle has it but does not answer for a
    // minute (one that is quitting answers by being gone).
    static std::expected<std::unique_ptr<Instance>, std::string> claim(const InstanceSpec& spec);

    virtual ~Instance() = default;

    // Called on the main thread each time another launch asks this Brindle to come
    // forward, with the launch's startup-notification id (empty when it had none).
    virtual void on_activate(std::function<void(const std::string& startup_id)> handler) = 0;

  protected:
    Instance() = default;
};

}  // namespace brindle::platform
