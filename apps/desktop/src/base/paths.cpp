#include "base/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace brindle::base {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return fs::path(home);
    }
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (true) {
        int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        break;
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::unexpected(std::string("unknown path"));
    }
    return fs::path(found->pw_dir);
}

fs::path resource_dir_for(const fs::path& executable) {
    fs::path dir = executable.parent_path();
    if (dir.filename() == "bin") {
        return dir.parent_path() / "resources";
    }
    return dir / "resources";
}

std::expected<fs::path, std::string> resource_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) {
        return std::unexpected(std::string("unknown path"));
    }
    return resource_dir_for(exe);
}

std::expected<void, std::string> create_dir_all(const fs::path& dir, unsigned mode) {
    if (dir.empty()) {
        return {};
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return {};
        }
        return std::unexpected(std::error_code(EEXIST, std::generic_category()).message());
    }
    fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto made = create_dir_all(parent, mode); !made) {
            return made;
        }
    }
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
        int err = errno;
        // Another thread or process may have made it in between.
        if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return {};
        }
        return std::unexpected(std::error_code(err, std::generic_category()).message());
    }
    return {};
}

}  // namespace brindle::base
