/*
 * Puts a minimal media player on the session bus and turns its play and pause calls into one
 * callback. serve_media_keys parses the interface description, allocates a Player that is never
 * freed and asks GIO for the bus name. Once the connection is up, on_bus_acquired registers both
 * interfaces on one object path, and from then on GIO's main loop calls call_method and
 * get_property. The Player pointer travels as user data through all of this, so it must outlive
 * the registration. The property values are constants and do not follow what the application
 * plays.
 */
#include "platform/media_keys.hpp"

#include <gio/gio.h>

#include <string_view>

#include "platform/session_bus.hpp"

namespace brindle::platform {
namespace {

constexpr const char* kBusName = "org.mpris.MediaPlayer2.brindle";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";

// The two interfaces every MPRIS player has. Only play and pause do anything; the rest
// is declared so that desktop applets that read the player see a well-formed one.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="read"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)xml";

struct Player {
    // Must hold a callable: call_method invokes it without a check.
    std::function<void()> on_toggle;
    // The parsed kIntrospection. The interface descriptions handed to GDBus belong to it, so it is
    // kept as long as the Player.
    GDBusNodeInfo* node = nullptr;
};

// Serves both interfaces and looks at the method name alone. Methods that do nothing, such as Next
// or Seek, still get a reply, since a caller left without one would wait for its timeout. The null
// value stands for an empty result, which fits because no method in kIntrospection has an out
// argument.
void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    const auto* player = static_cast<const Player*>(data);
    const std::string_view name = method;
    // Play and pause are not told apart from play/pause: the page decides what a press
    // means.
    if (name == "PlayPause" || name == "Play" || name == "Pause") {
        player->on_toggle();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Each value must have the type that kIntrospection declares for the property: "d" needs a double,
// "x" an int64, "as" a string array. The returned variant is floating and GDBus takes it over, so
// it is not unreferenced here.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* property, GError**, gpointer) {
    const std::string_view name = property;
    if (name == "Identity") {
        return g_variant_new_string("Brindle");
    }
    if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes") {
        return g_variant_new_strv(nullptr, 0);
    }
    if (name == "PlaybackStatus") {
        return g_variant_new_string("Stopped");
    }
    if (name == "Metadata") {
        // An empty array has no child to take its type from, so the entry type is given
        // explicitly.
        return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
    }
    if (name == "Rate" || name == "Volume" || name == "MinimumRate" || name == "MaximumRate") {
        return g_variant_new_double(1.0);
    }
    if (name == "Position") {
        return g_variant_new_int64(0);
    }
    // What is left are the boolean properties: these three are true, and CanQuit, CanSeek,
    // CanGoNext and the like are false. A new property of another type needs its own branch above,
    // or it would be answered with a boolean.
    return g_variant_new_boolean(name == "CanPlay" || name == "CanPause" || name == "CanControl");
}

// There is no setter, as all the declared properties are read-only.
constexpr GDBusInterfaceVTable kVTable = {call_method, get_property, nullptr, {}};

// GIO calls this after connecting but before it requests the name, so a client that sees the name
// finds the objects already in place. The interface list ends with a null pointer; for
// kIntrospection the loop runs twice.
void on_bus_acquired(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* player = static_cast<Player*>(data);
    for (GDBusInterfaceInfo** iface = player->node->interfaces; *iface != nullptr; ++iface) {
        g_dbus_connection_register_object(connection, kObjectPath, *iface, &kVTable, player,
                                          nullptr, nullptr);
    }
}

}  // namespace

void serve_media_keys(std::function<void()> on_toggle) {
    if (!has_session_bus()) {
        return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (node == nullptr) {
        return;
    }
    // The player lives as long as the process: the keys stay registered until it ends.
    auto* player = new Player{std::move(on_toggle), node};
    // Returns at once; connecting and claiming the name happen later in the main loop. The
    // returned id is dropped because the name is never given up.
    g_bus_own_name(G_BUS_TYPE_SESSION, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus_acquired,
                   nullptr, nullptr, player, nullptr);
}

}  // namespace brindle::platform
