/*
 * Looks for a session bus through the environment and the file system without connecting. An
 * address that is set is taken as it stands, so true does not promise that a connection will
 * succeed.
 */
#include "platform/session_bus.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace brindle::platform {

bool has_session_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') {
        return true;
    }
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir == nullptr || *runtime_dir == '\0') {
        return false;
    }
    struct stat st {};
    // With XDG_RUNTIME_DIR=/run/user/1000 this is /run/user/1000/bus.
    const std::string socket = std::string(runtime_dir) + "/bus";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace brindle::platform
