#pragma once

// One window with its webview. Private to the platform layer; lives on the main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "platform/app.hpp"
#include "platform/gobject_ptr.hpp"

namespace brindle::platform {

struct AppCore;

struct Window {
    Window(AppCore& core, WindowSpec spec);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    AppCore& core;
    WindowSpec spec;
    GtkWidget* window = nullptr;    // owned by GTK's list of toplevels until destroyed
    WebKitWebView* view = nullptr;  // owned by the window
    GRef<WebKitUserContentManager> content;
    // Event listeners the page registered: event name to listener ids.
    std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;

    // Delivers an event to the listeners this page registered for it; false when there
    // are none.
    bool deliver(std::string_view event, const std::string& json_payload);
    // Delivers an event to one listener of this page.
    void deliver_to(std::string_view event, std::uint64_t id, const std::string& json_payload);
};

// The script every page gets at document start: the shell marker and the script interface.
extern const char* const kBridgeScript;

// Handles one call of a page through the script interface. Defined beside the bridge.
void handle_page_call(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);

// Event names are limited to letters, digits and "-/:_" so they can never carry script.
bool valid_event_name(std::string_view name);

}  // namespace brindle::platform
