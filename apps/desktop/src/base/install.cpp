#include "base/install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/archive.hpp"
#include "base/error.hpp"
#include "base/process.hpp"

namespace brindle::base {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMoveFailed = "Failed to move the new app into place";

// The administrator's command: delete the old directory and move the new one there. The
// two paths arrive as the script's positional parameters, never inside the script text, so
// no character of a path can change what runs.
constexpr const char* kAdminScript = "rm -rf -- \"$1\" && mv -f -- \"$2\" \"$1\"";

// Removes a directory tree on every path out of a scope unless released.
class ScratchDir {
  public:
    explicit ScratchDir(fs::path path) : path_(std::move(path)) {}
    ~ScratchDir() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::expected<fs::path, int> make_temp_dir(const fs::path& parent, std::string_view stem) {
    std::string pattern = (parent / (std::string(stem) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected(errno);
    }
    return fs::path(pattern);
}

bool needs_admin(int err) {
    return err == EACCES || err == EPERM || err == EROFS;
}

void touch(const fs::path& path) {
    (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

}  // namespace

std::expected<void, std::string> install_as_admin(std::string_view archive,
                                                  const InstallTarget& target) {
    if (target.log) {
        target.log("app installation needs admin privileges");
    }
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    auto made = make_temp_dir(ec ? fs::path("/tmp") : tmp, "brindle-update");
    if (!made) {
        return std::unexpected("could not create a temporary directory: " + os_error(made.error()));
    }
    ScratchDir staging(*made);
    if (auto unpacked = unpack_tar_gz(archive, staging.path()); !unpacked) {
        return std::unexpected(unpacked.error());
    }
    if (!target.admin_helper) {
        return std::unexpected(std::string(kMoveFailed));
    }
    SpawnOptions options;
    options.program = *target.admin_helper;
    options.args = {"/bin/sh",
                    "-c",
                    kAdminScript,
                    "brindle-update",
                    target.app_dir.string(),
                    staging.path().string()};
    auto child = Child::spawn(options);
    if (!child) {
        return std::unexpected(std::string(kMoveFailed));
    }
    auto status = child->wait();
    if (!status || !status->success()) {
        return std::unexpected(std::string(kMoveFailed));
    }
    touch(target.app_dir);
    return {};
}

std::optional<fs::path> app_dir_for(const fs::path& executable) {
    const fs::path bin = executable.parent_path();
    if (bin.filename() != "bin" || !bin.has_parent_path()) {
        return std::nullopt;
    }
    return bin.parent_path();
}

std::expected<void, std::string> install_archive(std::string_view archive,
                                                 const InstallTarget& target) {
    const fs::path app_dir = target.app_dir.lexically_normal();
    const fs::path parent = app_dir.parent_path();
    auto made = make_temp_dir(parent, "." + app_dir.filename().string() + ".update");
    if (!made) {
        if (needs_admin(made.error())) {
            return install_as_admin(archive, target);
        }
        return std::unexpected("could not create a directory beside " + app_dir.string() + ": " +
                               os_error(made.error()));
    }
    ScratchDir staging(*made);
    // The new directory gets the old one's permission bits rather than mkdtemp's 0700.
    struct stat st {};
    if (::stat(app_dir.c_str(), &st) == 0) {
        (void)::chmod(staging.path().c_str(), st.st_mode & 07777);
    }
    if (auto unpacked = unpack_tar_gz(archive, staging.path()); !unpacked) {
        return std::unexpected(unpacked.error());
    }
    // One rename exchanges the two directories: there is no moment without an application.
    if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, app_dir.c_str(), RENAME_EXCHANGE) !=
        0) {
        const int err = errno;
        if (needs_admin(err)) {
            return install_as_admin(archive, target);
        }
        return std::unexpected("could not replace " + app_dir.string() + ": " + os_error(err));
    }
    // The scratch directory now holds the old application and is deleted with it.
    touch(app_dir);
    return {};
}

}  // namespace brindle::base
