#include "platform/instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/paths.hpp"
#include "base/process.hpp"
#include "platform/gobject_ptr.hpp"
#include "platform/session_bus.hpp"

namespace brindle::platform {
namespace {

using Clock = std::chrono::steady_clock;
using base::UniqueFd;

// How long a second launch keeps trying to reach the first: long enough for one that is
// quitting (its stack gets 45 s to stop) to be gone, after which this launch takes over.
constexpr auto kHandoverLimit = std::chrono::seconds(60);
// How long one request to come forward may take before it is tried again.
constexpr int kActivateTimeoutMs = 5000;
constexpr auto kRetryPause = std::chrono::milliseconds(100);

// The freedesktop application interface, of which only Activate is answered.
constexpr const char* kInterface = "org.freedesktop.Application";
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate">
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
  </interface>
</node>)xml";
constexpr guint32 kNameFlagDoNotQueue = 4;
constexpr guint32 kNamePrimaryOwner = 1;
constexpr guint32 kNameAlreadyOwner = 4;

// The startup-notification id a desktop launcher gave this launch, which the first
// Brindle uses to come forward the way the launcher expects.
std::string startup_id() {
    const char* id = std::getenv("DESKTOP_STARTUP_ID");
    return id != nullptr ? id : "";
}

// The object path the freedesktop convention derives from a bus name.
std::string object_path(const std::string& bus_name) {
    std::string path = "/" + bus_name;
    std::replace(path.begin(), path.end(), '.', '/');
    std::replace(path.begin(), path.end(), '-', '_');
    return path;
}

class Activation {
  public:
    void set(std::function<void(const std::string&)> handler) { handler_ = std::move(handler); }
    void fire(const std::string& id) const {
        if (handler_) {
            handler_(id);
        }
    }

  private:
    std::function<void(const std::string&)> handler_;
};

// The claim on the session bus: the well-known name, and the object that answers
// Activate. Released with the connection when the process ends.
class BusInstance final : public Instance {
  public:
    BusInstance(GRef<GDBusConnection> bus, GDBusNodeInfo* node)
        : bus_(std::move(bus)), node_(node) {}
    ~BusInstance() override {
        if (registration_ != 0) {
            g_dbus_connection_unregister_object(bus_.get(), registration_);
        }
        g_dbus_node_info_unref(node_);
    }
    void on_activate(std::function<void(const std::string&)> handler) override {
        activation_.set(std::move(handler));
    }

    bool serve(const std::string& path) {
        static constexpr GDBusInterfaceVTable kVTable = {call_method, nullptr, nullptr, {}};
        registration_ =
            g_dbus_connection_register_object(bus_.get(), path.c_str(), node_->interfaces[0],
                                              &kVTable, &activation_, nullptr, nullptr);
        return registration_ != 0;
    }

  private:
    static void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* parameters, GDBusMethodInvocation* invocation,
                            gpointer data) {
        // The only method declared is Activate; GDBus refuses every other one itself.
        std::string id;
        GVariant* platform_data = nullptr;
        g_variant_get(parameters, "(@a{sv})", &platform_data);
        const gchar* value = nullptr;
        if (g_variant_lookup(platform_data, "desktop-startup-id", "&s", &value)) {
            id = value;
        }
        g_variant_unref(platform_data);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        static_cast<const Activation*>(data)->fire(id);
    }

    GRef<GDBusConnection> bus_;
    GDBusNodeInfo* node_;
    guint registration_ = 0;
    Activation activation_;
};

GVariant* activate_parameters() {
    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
    if (const std::string id = startup_id(); !id.empty()) {
        g_variant_builder_add(&data, "{sv}", "desktop-startup-id",
                              g_variant_new_string(id.c_str()));
    }
    return g_variant_new("(a{sv})", &data);
}

// Asks the bus for the name without queueing: the answer says at once who has it.
std::expected<guint32, std::string> request_name(GDBusConnection* bus, const std::string& name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), kNameFlagDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    GErrorPtr owned(error);
    if (reply == nullptr) {
        return std::unexpected(std::string(error != nullptr ? error->message : "no reply"));
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result;
}

using Claimed = std::expected<std::unique_ptr<Instance>, std::string>;

// Nothing when the bus cannot be used for the claim after all; the lock file decides then.
std::optional<Claimed> claim_on_bus(GRef<GDBusConnection> bus, const std::string& name) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    auto instance = std::make_unique<BusInstance>(bus, node);
    const std::string path = object_path(name);
    // The object answers before the name is ours, so that a launch that finds the name
    // taken can always reach it.
    if (!instance->serve(path)) {
        return std::nullopt;
    }
    const auto deadline = Clock::now() + kHandoverLimit;
    for (;;) {
        auto requested = request_name(bus.get(), name);
        if (!requested) {
            return std::nullopt;
        }
        if (*requested == kNamePrimaryOwner || *requested == kNameAlreadyOwner) {
            return Claimed(std::move(instance));
        }
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus.get(), name.c_str(), path.c_str(), kInterface, "Activate", activate_parameters(),
            nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kActivateTimeoutMs, nullptr, &error);
        GErrorPtr owned(error);
        if (reply != nullptr) {
            g_variant_unref(reply);
            return Claimed(std::unique_ptr<Instance>());
        }
        // The owner is gone (its name is then free) or busy quitting: ask again.
        if (Clock::now() > deadline) {
            return Claimed(
                std::unexpected("Brindle is already running but does not answer: " +
                                std::string(error != nullptr ? error->message : "no reply")));
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

// Without a bus: the lock file decides, and a socket beside it, which only this user can
// reach, carries "activate {startup id}" to the Brindle holding it.
class LockInstance final : public Instance {
  public:
    LockInstance(UniqueFd lock, UniqueFd listener)
        : lock_(std::move(lock)), listener_(std::move(listener)) {
        if (listener_) {
            source_ = g_unix_fd_add(listener_.get(), G_IO_IN, on_incoming, this);
        }
    }
    ~LockInstance() override {
        if (source_ != 0) {
            g_source_remove(source_);
        }
    }
    void on_activate(std::function<void(const std::string&)> handler) override {
        activation_.set(std::move(handler));
    }

  private:
    static gboolean on_incoming(gint fd, GIOCondition, gpointer data) {
        UniqueFd client(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            return G_SOURCE_CONTINUE;
        }
        // A client that connects and says nothing cannot hold the main thread.
        const timeval limit{1, 0};
        ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string line;
        char chunk[512];
        while (line.find('\n') == std::string::npos && line.size() < 4096) {
            const ssize_t n = ::read(client.get(), chunk, sizeof chunk);
            if (n <= 0) {
                return G_SOURCE_CONTINUE;
            }
            line.append(chunk, static_cast<std::size_t>(n));
        }
        line.resize(line.find('\n') == std::string::npos ? line.size() : line.find('\n'));
        static constexpr std::string_view kVerb = "activate";
        if (!line.starts_with(kVerb)) {
            return G_SOURCE_CONTINUE;
        }
        (void)::write(client.get(), "ok\n", 3);
        const std::string id = line.size() > kVerb.size() + 1 ? line.substr(kVerb.size() + 1) : "";
        static_cast<LockInstance*>(data)->activation_.fire(id);
        return G_SOURCE_CONTINUE;
    }

    UniqueFd lock_;
    UniqueFd listener_;
    guint source_ = 0;
    Activation activation_;
};

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    path.native().copy(address.sun_path, path.native().size());
    return address;
}

UniqueFd listen_on(const std::filesystem::path& path) {
    const auto address = socket_address(path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!address || !fd) {
        return {};
    }
    // Whatever is at the path was left by an earlier holder of the lock, which is ours now.
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 4) != 0) {
        return {};
    }
    return fd;
}

// Asks the Brindle behind the socket to come forward; true once it said it will.
bool ask_to_come_forward(const std::filesystem::path& path) {
    const auto address = socket_address(path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!address || !fd ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return false;
    }
    const timeval limit{kActivateTimeoutMs / 1000, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request = "activate";
    if (const std::string id = startup_id(); !id.empty() && id.find('\n') == std::string::npos) {
        request += " " + id;
    }
    request += "\n";
    if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        return false;
    }
    char reply[3] = {};
    return ::read(fd.get(), reply, sizeof reply) == 3 && std::string_view(reply, 3) == "ok\n";
}

Claimed claim_with_lock(const std::filesystem::path& lock_file) {
    // Without a home, or with one where ~/.brindle cannot be made, there is nothing to lock
    // with; this launch goes on, and start-up reports what is wrong with the home.
    const auto unlocked = [] {
        return Claimed(std::make_unique<LockInstance>(UniqueFd(), UniqueFd()));
    };
    if (lock_file.empty() || !base::create_dir_all(lock_file.parent_path())) {
        return unlocked();
    }
    std::filesystem::path socket = lock_file;
    socket.replace_extension(".sock");
    const auto deadline = Clock::now() + kHandoverLimit;
    for (;;) {
        UniqueFd lock(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!lock) {
            return unlocked();
        }
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            return Claimed(std::make_unique<LockInstance>(std::move(lock), listen_on(socket)));
        }
        // Held: the first Brindle runs. A home too deep for a socket path leaves it no way
        // to be asked; the lock alone still keeps this launch from starting a second one.
        if (!socket_address(socket) || ask_to_come_forward(socket)) {
            return Claimed(std::unique_ptr<Instance>());
        }
        if (Clock::now() > deadline) {
            return Claimed(
                std::unexpected(std::string("Brindle is already running but does not answer")));
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace

std::expected<std::unique_ptr<Instance>, std::string> Instance::claim(const InstanceSpec& spec) {
    // Without a reachable bus (none in the environment, or its address leads nowhere), the
    // lock file decides. GIO is never allowed to start a bus of its own for this.
    if (has_session_bus()) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        GErrorPtr owned(error);
        if (bus != nullptr) {
            if (auto claimed = claim_on_bus(GRef<GDBusConnection>::adopt(bus), spec.bus_name)) {
                return std::move(*claimed);
            }
        }
    }
    return claim_with_lock(spec.lock_file);
}

}  // namespace brindle::platform
