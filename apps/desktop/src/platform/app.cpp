#include "platform/app.hpp"

#include <cxxabi.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>
#include "base/text_format.hpp"

#include "base/paths.hpp"
#include "platform/app_core.hpp"
#include "platform/gobject_ptr.hpp"
#include "platform/window.hpp"

namespace brindle::platform {

void fatal(std::string_view message) {
    std::fprintf(stderr, "brindle: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    // Other threads may still be running; ending at once keeps them from seeing static
    // objects being destroyed under them.
    std::_Exit(101);
}

std::string type_name(const std::type_info& type) {
    int status = 0;
    // The demangler returns a malloc buffer, or null on failure; the text is copied before free,
    // which accepts null too.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
    std::free(demangled);
    return name;
}

AppCore::AppCore() = default;
AppCore::~AppCore() = default;

Window* AppCore::find_window(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

void AppCore::request_exit(int code) {
    if (exit_requested) {
        return;
    }
    // Set before the callback runs, so a callback that asks to exit again returns at the guard
    // above. The first code stands: 3 followed by 0 still ends with 3.
    exit_requested = true;
    exit_code = code;
    // The callback is told but cannot veto: the loop ends whatever it does.
    if (callback) {
        callback(handle(), RunEvent::exit_requested);
    }
    gtk_main_quit();
}

void AppCore::window_destroyed(const std::string& label) {
    windows.erase(label);
    // run sets cleaning_up before it destroys the windows, so the last one to go then does not ask
    // for another exit.
    if (windows.empty() && !cleaning_up) {
        request_exit(0);
    }
}

// The raw pointer is used after the lock is released; it stays valid as long as the core keeps the
// entry. A type that was not managed ends the process, so state() has no null case for callers to
// handle.
void* App::state_erased(const std::type_info& type) const {
    std::lock_guard lock(core_->state_mutex);
    auto it = core_->states.find(std::type_index(type));
    if (it == core_->states.end()) {
        fatal(text::format("state for type '{}' is not managed", type_name(type)));
    }
    return it->second.get();
}

namespace {

struct Job {
    std::function<void()> run;
};

gboolean run_job(gpointer data) {
    auto* job = static_cast<Job*>(data);
    job->run();
    return G_SOURCE_REMOVE;
}

void drop_job(gpointer data) {
    delete static_cast<Job*>(data);
}

}  // namespace

std::expected<void, std::string> App::dispatch(std::function<void()> job) const {
    if (core_->loop_ended.load()) {
        return std::unexpected(std::string("the event loop has ended"));
    }
    // Always queued, even from the main thread, so that a job never runs in the middle of
    // its caller. Queued before the loop runs, it runs when the loop starts.
    GSource* source = g_idle_source_new();
    // An idle source starts at a lower priority, behind GTK's resizing and redrawing; raising it
    // keeps jobs from waiting on those.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // drop_job frees the Job when the source is destroyed, whether it ran or not, so run_job must
    // not delete it.
    g_source_set_callback(source, run_job, new Job{std::move(job)}, drop_job);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    return {};
}

void App::exit(int code) const {
    // The result can be dropped: dispatch fails only when the loop has ended, and then the process
    // is already on its way out.
    auto core = core_;
    (void)dispatch([core, code] { core->request_exit(code); });
}

void App::relaunch() const {
    // Set before the exit is queued, so run finds it once the loop has ended.
    core_->relaunch_requested = true;
    exit(0);
}

std::expected<std::filesystem::path, std::string> App::home_dir() const {
    return base::home_dir();
}

std::expected<std::filesystem::path, std::string> App::resource_dir() const {
    return base::resource_dir();
}

const Context& App::context() const {
    return core_->context;
}

void App::observe_page_loads(PageLoadHook observer) const {
    core_->observers.push_back(std::move(observer));
}

void App::run(RunCallback callback) const {
    AppCore& core = *core_;
    core.callback = std::move(callback);

    for (const WindowSpec& spec : core.context.windows) {
        if (auto opened = open_window(core, spec); !opened) {
            fatal("failed to build the Brindle app: " + opened.error());
        }
    }

    // Ctrl-C in a terminal, a logout or `kill` quit the application the ordinary way, so
    // that the exit events run and nothing the application started is left behind.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        g_unix_signal_add(
            signal_number,
            [](gpointer data) -> gboolean {
                static_cast<AppCore*>(data)->request_exit(0);
                return G_SOURCE_CONTINUE;
            },
            &core);
    }

    // The ready event comes from the running loop, after the windows of the configuration
    // exist.
    auto self = core_;
    (void)dispatch([self] {
        if (self->callback) {
            self->callback(App(self), RunEvent::ready);
        }
    });

    gtk_main();

    core.loop_ended = true;
    if (core.callback) {
        core.callback(*this, RunEvent::exit);
    }
    core.cleaning_up = true;
    while (!core.windows.empty()) {
        gtk_widget_destroy(core.windows.begin()->second->window);
    }
    while (gtk_events_pending()) {
        gtk_main_iteration_do(FALSE);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (core.relaunch_requested) {
        // The program takes no arguments; the environment is inherited as it is.
        const char* path = core.executable.empty() ? "/proc/self/exe" : core.executable.c_str();
        char* const args[] = {const_cast<char*>(path), nullptr};
        execv(path, args);
        execv("/proc/self/exe", args);
        std::perror("brindle: relaunch failed");
    }
    std::_Exit(core.exit_code);
}

struct Builder::Parts {
    std::vector<Facility> facilities;
    SetupHook setup;
    std::unique_ptr<Instance> instance;
    std::vector<std::string> raise_order;
    std::map<std::type_index, std::shared_ptr<void>> states;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::facility(Facility facility) {
    parts_->facilities.push_back(std::move(facility));
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    parts_->setup = std::move(hook);
    return *this;
}

Builder& Builder::single_instance(std::unique_ptr<Instance> instance,
                                  std::vector<std::string> raise_order) {
    parts_->instance = std::move(instance);
    parts_->raise_order = std::move(raise_order);
    return *this;
}

void Builder::manage_erased(const std::type_info& type, std::shared_ptr<void> value) {
    auto [it, inserted] = parts_->states.emplace(std::type_index(type), std::move(value));
    if (!inserted) {
        fatal(text::format("state for type '{}' is already being managed", type_name(type)));
    }
}

namespace {

void set_default_icon(const std::string& png) {
    if (png.empty()) {
        return;
    }
    GRef<GdkPixbufLoader> loader = GRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()),
                                      png.size(), &error) &&
              gdk_pixbuf_loader_close(loader.get(), &error);
    GErrorPtr owned(error);
    if (ok) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get()); icon != nullptr) {
            gtk_window_set_default_icon(icon);
        }
    }
}

// GDK opens GLX to choose its visuals when GTK starts, and WebKit's UI process sets up EGL
// for its DMA-BUF renderer when the web context is made. Neither is used here: no window
// draws with GL, and the views never composite (window.cpp), so the web process paints
// into shared memory that GTK draws with cairo. Yet both set up GL on the way, which with a
// software GL (a virtual display, a VM, a remote desktop) is slow: together some 40 ms of
// the 300 before the splash can paint. GTK 3 and WebKitGTK take these switches
// from the environment only, and read them once: they are set for that moment and removed
// again before anything is started, so no program the shell runs inherits them. A value
// the user set is left as it is. Remove when GTK or WebKitGTK offer a call for either.
namespace without_gl {

constexpr std::array<std::pair<const char*, const char*>, 2> kSwitches = {{
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
}};

// The switches this process set, to be removed by restore().
std::vector<const char*> set() {
    std::vector<const char*> added;
    for (const auto& [name, value] : kSwitches) {
        if (std::getenv(name) == nullptr && ::setenv(name, value, 0) == 0) {
            added.push_back(name);
        }
    }
    return added;
}

void restore(const std::vector<const char*>& added) {
    for (const char* name : added) {
        ::unsetenv(name);
    }
}

}  // namespace without_gl

}  // namespace

std::expected<App, std::string> Builder::build(Context context) {
    auto core = std::make_shared<AppCore>();
    core->self = core;
    std::error_code ec;
    core->executable = std::filesystem::read_symlink("/proc/self/exe", ec).string();

    for (Facility& facility : parts_->facilities) {
        const nlohmann::json& all = context.facility_settings;
        nlohmann::json settings = all.is_object() && all.contains(facility.name)
                                      ? all.at(facility.name)
                                      : nlohmann::json::object();
        if (facility.init) {
            if (auto ready = facility.init(settings); !ready) {
                return std::unexpected(text::format("the {} facility rejected its settings: {}",
                                                    facility.name, ready.error()));
            }
        }
        for (auto& [name, handler] : facility.commands) {
            core->commands.emplace(facility.name + "." + name, std::move(handler));
        }
    }
    core->states = std::move(parts_->states);
    if (parts_->instance) {
        core->instance = std::move(parts_->instance);
        std::weak_ptr<AppCore> weak = core;
        core->instance->on_activate(
            [weak, order = std::move(parts_->raise_order)](const std::string& startup_id) {
                auto alive = weak.lock();
                if (!alive) {
                    return;
                }
                const App app(alive);
                for (const std::string& label : order) {
                    if (app.has_window(label)) {
                        (void)app.present_window(label, startup_id);
                        return;
                    }
                }
            });
    }
    core->context = std::move(context);

    const auto switches = without_gl::set();
    const bool opened = gtk_init_check(nullptr, nullptr);
    if (opened) {
        install_url_scheme(*core);  // makes the web context
    }
    without_gl::restore(switches);
    if (!opened) {
        return std::unexpected(std::string("cannot open a display"));
    }
    g_set_prgname("brindle");
    g_set_application_name(core->context.product_name.c_str());

    // The setup hook comes before the windows are made and the icon is decoded: what it
    // starts (the start-up sequence, on a thread of its own) then runs while the splash and
    // its web process come up rather than after. It must not touch GTK itself; what it
    // sends to pages waits for the running loop, and what no page listened to yet is kept
    // for the first one that does.
    App app(core);
    if (parts_->setup) {
        if (auto done = parts_->setup(app); !done) {
            return std::unexpected("setup hook failed: " + done.error());
        }
    }
    set_default_icon(core->context.icon_png);
    return app;
}

}  // namespace brindle::platform
