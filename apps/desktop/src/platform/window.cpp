#include "platform/window.hpp"

#include <cairo.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "base/text_format.hpp"

#include "platform/app_core.hpp"

namespace brindle::platform {

namespace {

// Pages post to this handler name. The signal detail after "::" in the Window constructor spells
// the same word, and calls arrive only while the two agree.
constexpr const char* kMessageHandler = "brindle";

std::string page_url(std::string_view page) {
    while (!page.empty() && page.front() == '/') {
        page.remove_prefix(1);
    }
    return "brindle://localhost/" + std::string(page);
}

// The script runs in the top frame only, before the document's own scripts; the two null lists
// mean that no address is filtered in or out. The manager keeps its own reference, so the unref at
// the end gives up just the local one.
void add_user_script(WebKitUserContentManager* content, const char* source) {
    WebKitUserScript* script =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

gboolean on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                      gpointer data) {
    handle_page_call(*static_cast<Window*>(data), message, reply);
    // TRUE tells WebKit that the message is taken and that the answer comes through `reply`.
    return TRUE;
}

// Follows a page load through WebKit's stages: the commit resets the listener table, and start and
// finish are reported to the hooks. A redirect is the one remaining stage, and it is passed over.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (load_event == WEBKIT_LOAD_COMMITTED) {
        // A new document: listeners of the one before it are gone with it.
        window->listeners.clear();
        return;
    }
    if (load_event != WEBKIT_LOAD_STARTED && load_event != WEBKIT_LOAD_FINISHED) {
        return;
    }
    const char* uri = webkit_web_view_get_uri(view);
    PageLoad load{
        window->spec.label,
        load_event == WEBKIT_LOAD_STARTED ? PageLoadEvent::started : PageLoadEvent::finished,
        uri != nullptr ? uri : ""};
    App app = window->core.handle();
    // Copies: a hook may close this very window.
    PageLoadHook hook = window->spec.on_page_load;
    std::vector<PageLoadHook> observers = window->core.observers;
    // The window's own hook runs before the core's observers, which follow in their stored order.
    // Code added from here on must use the copies and not `window`.
    if (hook) {
        hook(app, load);
    }
    for (const PageLoadHook& observer : observers) {
        observer(app, load);
    }
}

// The schemes that may be handed to the desktop. An address that neither this nor stays_in_window
// accepts, such as a file: one, is dropped by on_decide_policy.
bool is_web_link(const char* uri) {
    return uri != nullptr && (g_str_has_prefix(uri, "https://") ||
                              g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "mailto:"));
}

bool stays_in_window(const char* uri) {
    return uri != nullptr &&
           (g_str_has_prefix(uri, "brindle://localhost/") || g_str_has_prefix(uri, "about:") ||
            g_str_has_prefix(uri, "blob:") || g_str_has_prefix(uri, "data:"));
}

// A window only ever shows the application's own pages. A link to the web (a pull request
// on the board, say) opens in the user's browser instead, whether it asks for a new window
// or would replace the page, so the board is never lost behind a remote page.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // Other decisions, such as those about responses, go back to WebKit's default handling through
    // FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only a navigation inside the window can pass here. A request for a new window is refused
    // below even for one of the application's own pages, since no second view is made for it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && stays_in_window(uri)) {
        return FALSE;
    }
    // The decision is settled before the browser is tried, so the page stays where it is whether
    // or not the link opens. The TRUE at the end reports that the decision has been made.
    webkit_policy_decision_ignore(decision);
    // The user gesture is required so that a script cannot open the browser by itself; such a
    // navigation is just dropped.
    if (is_web_link(uri) && webkit_navigation_action_is_user_gesture(action)) {
        // For a widget outside any window GTK returns the topmost ancestor, which need not be a
        // window, hence the type check before the cast.
        GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
        GError* error = nullptr;
        gtk_show_uri_on_window(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, uri,
                               GDK_CURRENT_TIME, &error);
        GErrorPtr ignored(error);  // without a browser the link does nothing
    }
    return TRUE;
}

// Until its page paints, a webview shows its own background colour (white by default) and
// the window around it shows the theme's. Both take the page's colour, so the first frame
// on screen is already the page's.
void paint_background(GtkWidget* window, WebKitWebView* view, const std::string& colour) {
    GdkRGBA rgba{};
    // An empty or unreadable colour leaves both defaults in place. Parsing comes first also
    // because the same text is pasted into the CSS rule below, and a string that GDK rejects must
    // not get there.
    if (colour.empty() || !gdk_rgba_parse(&rgba, colour.c_str())) {
        return;
    }
    webkit_web_view_set_background_color(view, &rgba);
    GRef<GtkCssProvider> css = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
    std::string rule = "window { background-color: " + colour + "; }";
    // The length of -1 means the rule ends at its null byte. The style context takes its own
    // reference to the provider, so `css` may let go when the function returns.
    if (gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr)) {
        gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                       GTK_STYLE_PROVIDER(css.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
}

// Runs while GTK is destroying the toplevel, and ends the life of the Window. Both widgets still
// carry handlers whose data is this object, and they may emit more signals during the teardown, so
// those handlers go first.
void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    g_signal_handlers_disconnect_by_data(window->view, window);
    g_signal_handlers_disconnect_by_data(window->window, window);
    AppCore& core = window->core;
    // The label is copied because the call below deletes the Window, and the spec that holds the
    // original goes with it.
    std::string label = window->spec.label;
    core.window_destroyed(label);  // deletes `window`
}

}  // namespace

Window::Window(AppCore& owner, WindowSpec window_spec) : core(owner), spec(std::move(window_spec)) {
    content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    add_user_script(content.get(), kBridgeScript);
    if (!spec.init_script.empty()) {
        add_user_script(content.get(), spec.init_script.c_str());
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content.get(), kMessageHandler, nullptr);
    g_signal_connect(content.get(), "script-message-with-reply-received::brindle",
                     G_CALLBACK(on_page_call), this);

    // A view related to another shares its web process (and keeps its own content manager,
    // so the scripts and the script interface stay this window's).
    Window* sibling = spec.web_process_of.empty() ? nullptr : core.find_window(spec.web_process_of);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content.get(),
                                        "related-view",
                                        sibling != nullptr ? sibling->view : nullptr, nullptr));
    // The application's pages are a splash and a board: nothing in them needs the GPU.
    // Painted without accelerated compositing, a page sets up no GL surfaces or compositing
    // thread before its first frame, which comes about 50 ms sooner under a software GL.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    paint_background(window, view, spec.background);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    int width = static_cast<int>(spec.inner_size.width);
    int height = static_cast<int>(spec.inner_size.height);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    if (!spec.resizable) {
        // A window that cannot be resized takes its content's requested size, so the
        // webview asks for exactly the inner size.
        gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
        gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    } else if (spec.min_size) {
        gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(spec.min_size->width),
                                    static_cast<int>(spec.min_size->height));
    }
    if (spec.centered) {
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
}

// The manager is reference counted and the view holds it too, so it can outlive this object.
// Without the disconnect a late message would reach on_page_call with a dangling pointer.
Window::~Window() {
    g_signal_handlers_disconnect_by_data(content.get(), this);
    webkit_user_content_manager_unregister_script_message_handler(content.get(), kMessageHandler);
}

namespace {

// Every piece is JSON made with ASCII escapes, so the script's text cannot be changed by
// what the payload holds.
void run_delivery(WebKitWebView* view, std::string_view event, const nlohmann::json& ids,
                  const std::string& json_payload) {
    // The guard makes this a no-op in a document without the bridge. For event "board" with ids 3
    // and 7 and payload {"n":1}, the call reads __deliver("board",[3,7],{"n":1}). The payload is
    // inserted as it stands, so callers must pass finished JSON.
    std::string script = text::format(
        "window.__BRINDLE_SHELL__&&window.__BRINDLE_SHELL__.__deliver({},{},{});",
        nlohmann::json(std::string(event)).dump(-1, ' ', true), ids.dump(), json_payload);
    // No callback is given, so nothing reports whether the script ran or threw.
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

bool Window::deliver(std::string_view event, const std::string& json_payload) {
    // The map's transparent comparison lets the lookup use the string_view without building a
    // string.
    auto it = listeners.find(event);
    if (it == listeners.end() || it->second.empty()) {
        return false;
    }
    // The set becomes one JSON array in ascending order, so a single script serves all listeners
    // of the event.
    run_delivery(view, event, nlohmann::json(it->second), json_payload);
    return true;
}

// Unlike deliver, this does not consult `listeners`: the id is sent on as a one-element array,
// such as [7], even if the table does not hold it.
void Window::deliver_to(std::string_view event, std::uint64_t id, const std::string& json_payload) {
    run_delivery(view, event, nlohmann::json::array({id}), json_payload);
}

std::expected<void, std::string> open_window(AppCore& core, const WindowSpec& spec) {
    if (spec.label.empty()) {
        return std::unexpected(std::string("a window needs a label"));
    }
    if (core.find_window(spec.label) != nullptr) {
        return std::unexpected(text::format("a window labelled '{}' already exists", spec.label));
    }
    auto owned = std::make_unique<Window>(core, spec);
    Window* window = owned.get();
    core.windows.emplace(spec.label, std::move(owned));
    // The load first: it starts the web process (or the page in a shared one), which then
    // comes up while the window is realised and mapped rather than after.
    std::string url = page_url(spec.page);
    webkit_web_view_load_uri(window->view, url.c_str());
    gtk_widget_show_all(window->window);
    return {};
}

std::expected<void, std::string> App::create_window(const WindowSpec& spec) const {
    return open_window(*core_, spec);
}

bool App::has_window(std::string_view label) const {
    return core_->find_window(label) != nullptr;
}

// Success means that the request was made, not that the window is gone. The label stays taken, and
// has_window stays true, until on_destroy has run.
std::expected<void, std::string> App::close_window(std::string_view label) const {
    Window* window = core_->find_window(label);
    if (window == nullptr) {
        return std::unexpected(text::format("no window labelled '{}'", label));
    }
    // A close request, as if the user clicked the close button; the window goes through
    // its usual delete and destroy.
    gtk_window_close(GTK_WINDOW(window->window));
    return {};
}

std::expected<void, std::string> App::present_window(std::string_view label,
                                                     const std::string& startup_id) const {
    Window* window = core_->find_window(label);
    if (window == nullptr) {
        return std::unexpected(text::format("no window labelled '{}'", label));
    }
    GtkWindow* gtk = GTK_WINDOW(window->window);
    // A launcher's startup id carries the time of the user's click, which tells the window
    // manager that coming forward is the user's own wish; setting it also ends the
    // launcher's busy cursor.
    if (!startup_id.empty()) {
        gtk_window_set_startup_id(gtk, startup_id.c_str());
    }
    guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    // Without one, the X server's present time stands for that click: a window manager that
    // keeps windows from stealing the focus compares it with the user's last action.
    if (GdkWindow* gdk = gtk_widget_get_window(window->window);
        gdk != nullptr && GDK_IS_X11_WINDOW(gdk) && startup_id.empty()) {
        time = gdk_x11_get_server_time(gdk);
    }
#endif
    gtk_window_present_with_time(gtk, time);
    return {};
}

std::expected<void, std::string> App::resize_window(std::string_view label, int width,
                                                    int height) const {
    Window* window = core_->find_window(label);
    if (window == nullptr) {
        return std::unexpected(text::format("no window labelled '{}'", label));
    }
    // A request to the window manager, which may settle on another size. GTK requires both numbers
    // to be above zero.
    gtk_window_resize(GTK_WINDOW(window->window), width, height);
    return {};
}

std::vector<WindowInfo> App::windows() const {
    std::vector<WindowInfo> out;
    for (auto& [label, window] : core_->windows) {
        WindowInfo info;
        info.label = label;
        const char* title = gtk_window_get_title(GTK_WINDOW(window->window));
        info.title = title != nullptr ? title : "";
        info.width = gtk_widget_get_allocated_width(GTK_WIDGET(window->view));
        info.height = gtk_widget_get_allocated_height(GTK_WIDGET(window->view));
        gtk_window_get_position(GTK_WINDOW(window->window), &info.x, &info.y);
        info.resizable = gtk_window_get_resizable(GTK_WINDOW(window->window));
        info.visible = gtk_widget_get_visible(window->window);
        if (GdkWindow* gdk = gtk_widget_get_window(window->window); gdk != nullptr) {
            GdkMonitor* monitor =
                gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
            if (monitor != nullptr) {
                GdkRectangle area{};
                gdk_monitor_get_geometry(monitor, &area);
                info.screen_width = area.width;
                info.screen_height = area.height;
            }
        }
        const char* uri = webkit_web_view_get_uri(window->view);
        info.url = uri != nullptr ? uri : "";
        GdkRGBA rgba{};
        webkit_web_view_get_background_color(window->view, &rgba);
        info.active = gtk_window_is_active(GTK_WINDOW(window->window));
        info.background = text::format("rgb({}, {}, {})", static_cast<int>(rgba.red * 255 + 0.5),
                                       static_cast<int>(rgba.green * 255 + 0.5),
                                       static_cast<int>(rgba.blue * 255 + 0.5));
        out.push_back(std::move(info));
    }
    return out;
}

std::expected<void, std::string> App::eval(std::string_view label, std::string script) const {
    // The closure holds this copy and its own strings, and does not capture the App or the
    // caller's view, since either may be gone when it runs.
    auto core = core_;
    return dispatch([core, target = std::string(label), script = std::move(script)] {
        // The label is looked up when the closure runs, so a window that closed in the meantime is
        // skipped, and an unknown label is not reported as an error.
        if (Window* window = core->find_window(target); window != nullptr) {
            webkit_web_view_evaluate_javascript(window->view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    });
}

namespace {

// Carries the caller's callback through the C interface's untyped pointer. App::evaluate allocates
// it, and evaluate_finished takes it back and frees it.
struct EvaluateCall {
    std::function<void(std::expected<std::string, std::string>)> done;
};

void evaluate_finished(GObject* source, GAsyncResult* result, gpointer data) {
    // Ownership is taken before anything else, so each return path below frees the call, and each
    // invokes `done` once.
    std::unique_ptr<EvaluateCall> call(static_cast<EvaluateCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (value == nullptr) {
        GErrorPtr owned(error);
        call->done(std::unexpected(std::string(error != nullptr ? error->message : "failed")));
        return;
    }
    GRef<JSCValue> owned = GRef<JSCValue>::adopt(value);
    // JSON has no undefined, so a script that returns nothing reports "null". The same text stands
    // when a value has no JSON form.
    std::string json = "null";
    if (!jsc_value_is_undefined(value)) {
        if (char* text = jsc_value_to_json(value, 0); text != nullptr) {
            json = text;
            g_free(text);
        }
    }
    call->done(std::move(json));
}

struct SnapshotCall {
    std::filesystem::path png;
    std::function<void(std::expected<void, std::string>)> done;
};

// Ends what App::snapshot began, with the same hand-over of the call object as in
// evaluate_finished. The PNG is written here, before `done` hears of success.
void snapshot_finished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (surface == nullptr) {
        GErrorPtr owned(error);
        call->done(std::unexpected(std::string(error != nullptr ? error->message : "failed")));
        return;
    }
    cairo_status_t status = cairo_surface_write_to_png(surface, call->png.c_str());
    // The status is a plain value, so the surface can be released before the check, and both
    // outcomes free it.
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        call->done(std::unexpected(std::string(cairo_status_to_string(status))));
        return;
    }
    call->done({});
}

}  // namespace

// The body is run as the body of an async function, so it needs `return` to yield something, and
// it may await: "return 1 + 1" hands "2" to `done`. For an unknown label `done` is called before
// this returns; otherwise it is called later, from evaluate_finished.
void App::evaluate(std::string_view label, std::string body,
                   std::function<void(std::expected<std::string, std::string>)> done) const {
    Window* window = core_->find_window(label);
    if (window == nullptr) {
        done(std::unexpected(text::format("no window labelled '{}'", label)));
        return;
    }
    webkit_web_view_call_async_javascript_function(
        window->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
        nullptr, evaluate_finished, new EvaluateCall{std::move(done)});
}

// Captures only the part of the page that is visible in the view, not its full scroll height. As
// in evaluate, an unknown label calls `done` at once.
void App::snapshot(std::string_view label, std::filesystem::path png,
                   std::function<void(std::expected<void, std::string>)> done) const {
    Window* window = core_->find_window(label);
    if (window == nullptr) {
        done(std::unexpected(text::format("no window labelled '{}'", label)));
        return;
    }
    webkit_web_view_get_snapshot(window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapshot_finished,
                                 new SnapshotCall{std::move(png), std::move(done)});
}

}  // namespace brindle::platform
