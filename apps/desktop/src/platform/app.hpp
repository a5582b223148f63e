#pragma once

// The window shell: an application on GTK 3 and WebKitGTK 4.1 that hosts pages served from
// the application's own URL scheme. Nothing in this header names a GTK or WebKit type, so
// the modules above the platform layer stay free of them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/semver.hpp"

namespace brindle::platform {

class App;
struct AppCore;

// Ends the process with a message on standard error, the way an unrecoverable error of the
// window shell does. Exit status 101 marks such an abort.
[[noreturn]] void fatal(std::string_view message);

struct Size {
    double width = 0;
    double height = 0;
};

enum class PageLoadEvent { started, finished };

struct PageLoad {
    std::string label;
    PageLoadEvent event = PageLoadEvent::started;
    std::string url;
};

using PageLoadHook = std::function<void(const App&, const PageLoad&)>;

// A window and its webview. `page` is a path inside the asset table ("splash.html"); the
// window never loads anything from outside the application.
struct WindowSpec {
    std::string label;
    std::string page = "index.html";
    std::string title;
    Size inner_size{800, 600};
    std::optional<Size> min_size;
    bool resizable = true;
    bool centered = false;
    // What the window shows before its page has painted anything, as "#rrggbb". It should
    // be the page's own background, so that no frame of another colour is ever seen.
    std::string background;
    // Runs at the start of every document load of the main frame, before the page's own
    // scripts.
    std::string init_script;
    // Called on the main thread when a load of the main frame starts and when it finishes.
    PageLoadHook on_page_load;
    // The label of a window whose web process this one's page should share, when that
    // window exists as this one is made: its process has started and warmed up already,
    // so the page loads without waiting for a new one.
    std::string web_process_of;
};

// One answer of the asset resolver: the decoded bytes and their content type.
struct Asset {
    std::string bytes;
    std::string content_type;
};
using AssetResolver = std::function<std::optional<Asset>(std::string_view request_path)>;

// What a page sent with a command, and from which window.
struct Invocation {
    std::string label;
    std::string command;
    nlohmann::json args;
};
using CommandHandler =
    std::function<std::expected<nlohmann::json, std::string>(const App&, const Invocation&)>;

// A facility adds commands for pages (named "<facility>.<command>") and reads its own
// section of the configuration's facility settings when the application is built.
struct Facility {
    std::string name;
    std::function<std::expected<void, std::string>(const nlohmann::json& settings)> init;
    std::map<std::string, CommandHandler> commands;
};

// Which commands each window label may call. A label that is absent may call nothing.
using Permissions = std::map<std::string, std::set<std::string>>;

// The compiled configuration the application is built from.
struct Context {
    std::string product_name;
    base::Version version;
    std::string identifier;
    std::vector<WindowSpec> windows;
    Permissions permissions;
    AssetResolver assets;
    // PNG bytes of the default window icon; empty for none.
    std::string icon_png;
    // Facility settings, one object per facility name.
    nlohmann::json facility_settings = nlohmann::json::object();
};

// How many payloads of one event are kept for a page that has not started listening.
inline constexpr std::size_t kBacklogLimit = 64;

enum class RunEvent { ready, exit_requested, exit };
using RunCallback = std::function<void(const App&, RunEvent)>;
using SetupHook = std::function<std::expected<void, std::string>(const App&)>;

// What the driver of the tests reads about a window.
struct WindowInfo {
    std::string label;
    std::string title;
    int width = 0;  // the webview's allocated size, i.e. the window's inner size
    int height = 0;
    int x = 0;  // the window's position on the screen
    int y = 0;
    int screen_width = 0;
    int screen_height = 0;
    bool resizable = true;
    bool visible = false;
    std::string url;
    // What the webview shows where its page has painted nothing yet, as "rgb(r, g, b)".
    std::string background;
    // Whether the window has the keyboard focus of its display.
    bool active = false;
};

// A copyable handle on the running application; every copy reaches the same state.
class App {
  public:
    explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

    // Managed state, looked up by type.
    template <typename T>
    T& state() const {
        return *static_cast<T*>(state_erased(typeid(T)));
    }

    // From any thread: sends `event` with a JSON payload to the listeners that pages
    // registered for it, in every window. When no page listens for the event yet, the
    // payload is kept (the newest kBacklogLimit of them) and handed, in order, to the first
    // listener registered for it.
    std::expected<void, std::string> emit_all(std::string_view event,
                                              std::string_view json_payload) const;
    // The same, to the listeners of one window.
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             std::string_view json_payload) const;

    // Off the main thread: waits until some page has registered a listener for `event`, or
    // until `timeout` has passed. True when a listener exists.
    bool wait_for_listener(std::string_view event, std::chrono::milliseconds timeout) const;

    // From any thread: queues `job` on the main thread's event loop.
    std::expected<void, std::string> dispatch(std::function<void()> job) const;

    // Main thread only.
    std::expected<void, std::string> create_window(const WindowSpec& spec) const;
    bool has_window(std::string_view label) const;
    std::expected<void, std::string> close_window(std::string_view label) const;
    // Main thread only: brings the window to the front and gives it the focus, as the user's
    // own request; `startup_id` is the launch's startup-notification id, if it had one.
    std::expected<void, std::string> present_window(std::string_view label,
                                                    const std::string& startup_id = {}) const;
    // Main thread only: asks for a new inner size, as dragging the window's edges would;
    // the window's own limits (fixed size, minimum size) still apply.
    std::expected<void, std::string> resize_window(std::string_view label, int width,
                                                   int height) const;
    std::vector<WindowInfo> windows() const;

    // From any thread: evaluates `script` in the window's page; the result is not awaited.
    std::expected<void, std::string> eval(std::string_view label, std::string script) const;

    // Main thread only: runs `body` as the body of an async function in the window's page
    // and hands the JSON text of its result (or an error) to `done` on the main thread.
    void evaluate(std::string_view label, std::string body,
                  std::function<void(std::expected<std::string, std::string>)> done) const;
    // Main thread only: writes a PNG of the visible part of the window's page.
    void snapshot(std::string_view label, std::filesystem::path png,
                  std::function<void(std::expected<void, std::string>)> done) const;
    // Main thread only: called for every page load of every window, after that window's
    // own hook.
    void observe_page_loads(PageLoadHook observer) const;

    // Process facility, from any thread: end the event loop and exit with `code`, or
    // re-execute the program once the loop has ended and everything is cleaned up.
    void exit(int code) const;
    void relaunch() const;

    // Path resolver.
    std::expected<std::filesystem::path, std::string> home_dir() const;
    std::expected<std::filesystem::path, std::string> resource_dir() const;

    const Context& context() const;

    // Runs the event loop on the calling (main) thread and never returns: the process
    // ends, or is replaced by its relaunch, when the loop ends.
    [[noreturn]] void run(RunCallback callback) const;

    const std::shared_ptr<AppCore>& core() const { return core_; }

  private:
    void* state_erased(const std::type_info& type) const;
    std::shared_ptr<AppCore> core_;
};

class Instance;

class Builder {
  public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    Builder& facility(Facility facility);
    // Called once by build(), once the display and the web context exist and before any
    // window: the hook may start threads and dispatch work to the loop, but must not touch
    // GTK.
    Builder& setup(SetupHook hook);
    // The session's claim of this Brindle (platform/instance.hpp). When another launch asks
    // it to come forward, the first window of `raise_order` that exists is presented.
    Builder& single_instance(std::unique_ptr<Instance> instance,
                             std::vector<std::string> raise_order);

    // Registers a value as managed state. A second value of one type is a fatal error.
    template <typename T, typename... Args>
    Builder& manage(Args&&... args) {
        std::shared_ptr<T> value = std::make_shared<T>(std::forward<Args>(args)...);
        manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
        return *this;
    }

    // Initialises the facilities in registration order with their settings, opens the
    // display, calls the setup hook and returns the application; the windows of the context
    // appear when it runs.
    std::expected<App, std::string> build(Context context);

  private:
    void manage_erased(const std::type_info& type, std::shared_ptr<void> value);
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// Readable name of a C++ type, for messages.
std::string type_name(const std::type_info& type);

}  // namespace brindle::platform
