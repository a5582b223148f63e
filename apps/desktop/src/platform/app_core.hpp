#pragma once

// The state behind every App handle. Private to the platform layer.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/app.hpp"
#include "platform/instance.hpp"

namespace brindle::platform {

struct Window;

struct AppCore {
    AppCore();
    ~AppCore();

    Context context;
    std::map<std::string, CommandHandler, std::less<>> commands;

    std::mutex state_mutex;
    std::map<std::type_index, std::shared_ptr<void>> states;

    // Touched on the main thread only.
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    std::vector<PageLoadHook> observers;
    RunCallback callback;
    bool exit_requested = false;
    bool cleaning_up = false;
    int exit_code = 0;

    // Events some page has listened for, for threads that wait for a page to be ready.
    std::mutex listened_mutex;
    std::condition_variable listened_changed;
    std::set<std::string, std::less<>> listened;

    // Main thread only: payloads of events that no page listened for when they were sent,
    // by event, oldest first; the first listener of the event receives them.
    std::map<std::string, std::deque<std::string>, std::less<>> backlog;

    // The program's own path, read at start: a relaunch after an update must run the new
    // file at that path, not the replaced one that /proc/self/exe still names.
    std::string executable;

    // This process's claim of the session: held until the process ends.
    std::unique_ptr<Instance> instance;

    std::atomic<bool> loop_ended{false};
    std::atomic<bool> relaunch_requested{false};
    std::weak_ptr<AppCore> self;

    App handle() { return App(self.lock()); }

    // Main thread: raises the exit-request event and ends the event loop. Later requests
    // while the first is under way are ignored.
    void request_exit(int code);
    // Main thread: a window is gone; the last one gone asks the application to exit.
    void window_destroyed(const std::string& label);
    Window* find_window(std::string_view label);
};

// Defined beside the webview code.
void install_url_scheme(AppCore& core);
std::expected<void, std::string> open_window(AppCore& core, const WindowSpec& spec);

}  // namespace brindle::platform
