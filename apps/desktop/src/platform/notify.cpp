/*
 * Sends one Notify call over the session bus and blocks the calling thread until the reply, an
 * error or the timeout. Errors are collected just to be freed, and the notification id in the
 * reply is dropped. GLib objects are held by unique_ptr with the small deleters below, which are
 * not run for null.
 */
#include "platform/notify.hpp"

#include "platform/session_bus.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace brindle::platform {
namespace {

// Gives back this code's own reference; the session connection itself is shared within the
// process.
struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};

// A notification service answers at once; waiting longer only delays quitting.
constexpr int kCallTimeoutMs = 5000;

}  // namespace

void notify(std::string_view title, std::string_view body) {
    if (!has_session_bus()) {
        return;
    }
    GError* raw_error = nullptr;
    std::unique_ptr<GDBusConnection, ObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    // Takes the error over before the early return below, so that it is freed on that path too.
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    if (!bus) {
        return;
    }
    // A string_view need not end in a null byte, but g_variant_new reads C strings.
    const std::string summary(title);
    const std::string text(body);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The 0 asks for a new notification rather than replacing an earlier one, and -1 leaves the
    // display time to the service. g_variant_new consumes both builders, and the call below takes
    // over the floating result, so none of them is freed here.
    GVariant* args = g_variant_new("(susssasa{sv}i)", "Brindle", 0u, "", summary.c_str(),
                                   text.c_str(), &actions, &hints, -1);
    // GLib expects the error pointer to be null before a call that may set it.
    raw_error = nullptr;
    std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw_error));
    error.reset(raw_error);
}

}  // namespace brindle::platform
