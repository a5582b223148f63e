#include "base/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/archive.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/update_helper.hpp"

namespace brindle::base {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingInfix = ".update-";

bool needs_admin(int err) {
    return err == EACCES || err == EPERM || err == EROFS;
}

void touch(const fs::path& path) {
    (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the entry `name` of the open directory `parent`, descending into it without
// following links.
bool remove_at(int parent, const char* name) {
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) {
        return true;
    }
    if (errno != EISDIR && errno != EPERM) {
        return false;
    }
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    // The names first: removing entries while reading the directory may skip some.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view n = entry->d_name;
        if (n != "." && n != "..") {
            names.emplace_back(n);
        }
    }
    bool ok = true;
    for (const std::string& n : names) {
        ok = remove_at(::dirfd(dir), n.c_str()) && ok;
    }
    ::closedir(dir);
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 && ok;
}

// The staging directory of one update: made beside the application directory, locked for
// as long as this update works in it (which tells remove_stale_staging to keep off), and
// removed with whatever it holds on every way out of the scope.
class Staging {
  public:
    static std::expected<Staging, int> make(const fs::path& app_dir) {
        std::string pattern = (app_dir.parent_path() / ("." + app_dir.filename().string() +
                                                        std::string(kStagingInfix) + "XXXXXX"))
                                  .string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return std::unexpected(errno);
        }
        Staging staging(pattern);
        staging.lock_.reset(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!staging.lock_ || ::flock(staging.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
            return std::unexpected(errno);
        }
        return staging;
    }
    Staging(Staging&& other) noexcept
        : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
    Staging& operator=(Staging&&) = delete;
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() {
        if (!path_.empty()) {
            (void)remove_tree(path_);
        }
    }
    const fs::path& path() const { return path_; }

  private:
    explicit Staging(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
    UniqueFd lock_;
};

// Gives every entry of the tree the owner and group `uid`/`gid`, links themselves rather
// than what they point to.
std::expected<void, std::string> chown_tree(const fs::path& root, uid_t uid, gid_t gid) {
    std::error_code ec;
    if (::lchown(root.c_str(), uid, gid) != 0) {
        return std::unexpected("could not give " + root.string() +
                               " its owner: " + os_error(errno));
    }
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (::lchown(it->path().c_str(), uid, gid) != 0) {
            return std::unexpected("could not give " + it->path().string() +
                                   " its owner: " + os_error(errno));
        }
    }
    if (ec) {
        return std::unexpected("could not read " + root.string() + ": " + ec.message());
    }
    return {};
}

}  // namespace

bool remove_tree(const fs::path& path) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool removed = remove_at(fd, path.filename().c_str());
    ::close(fd);
    return removed;
}

std::optional<fs::path> installed_app_dir(const fs::path& program, std::string_view name) {
    std::error_code ec;
    const fs::path real = fs::canonical(program, ec);
    if (ec || real.filename() != name || real.parent_path().filename() != "bin") {
        return std::nullopt;
    }
    const fs::path app = real.parent_path().parent_path();
    if (app.empty() || app == app.root_path()) {
        return std::nullopt;
    }
    struct stat running {};
    struct stat listed {};
    struct stat marker {};
    struct stat brindle {};
    if (::stat(program.c_str(), &running) != 0 ||
        ::lstat((real.parent_path() / name).c_str(), &listed) != 0 || !same_file(running, listed) ||
        ::lstat((app / kInstallMarker).c_str(), &marker) != 0 || !S_ISREG(marker.st_mode) ||
        ::lstat((app / "bin" / "brindle").c_str(), &brindle) != 0 || !S_ISREG(brindle.st_mode)) {
        return std::nullopt;
    }
    return app;
}

void remove_stale_staging(const fs::path& app_dir) {
    const std::string prefix = "." + app_dir.filename().string() + std::string(kStagingInfix);
    std::error_code ec;
    for (fs::directory_iterator it(app_dir.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // mkdtemp's six characters, exactly: nothing else beside the application is touched.
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) {
            continue;
        }
        UniqueFd dir(::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // An update still at work holds its lock; one that crashed holds nothing.
        if (dir && ::flock(dir.get(), LOCK_EX | LOCK_NB) == 0) {
            (void)remove_tree(it->path());
        }
    }
}

std::expected<void, ReplaceError> replace_app_dir(std::string_view archive, const fs::path& app,
                                                  const StepHook& after_step) {
    const fs::path app_dir = app.lexically_normal();
    struct stat old {};
    if (::lstat(app_dir.c_str(), &old) != 0 || !S_ISDIR(old.st_mode)) {
        return std::unexpected(ReplaceError{app_dir.string() + " is not a directory", false});
    }
    remove_stale_staging(app_dir);
    auto made = Staging::make(app_dir);
    if (!made) {
        return std::unexpected(ReplaceError{"could not create a directory beside " +
                                                app_dir.string() + ": " + os_error(made.error()),
                                            needs_admin(made.error())});
    }
    Staging staging = std::move(*made);
    if (auto unpacked = unpack_tar_gz(archive, staging.path()); !unpacked) {
        return std::unexpected(ReplaceError{unpacked.error(), false});
    }
    // A tree without its program would leave nothing to start.
    struct stat program {};
    if (::lstat((staging.path() / "bin" / "brindle").c_str(), &program) != 0 ||
        !S_ISREG(program.st_mode) || (program.st_mode & 0111) == 0) {
        return std::unexpected(ReplaceError{"the release holds no bin/brindle", false});
    }
    // The next update must recognise this directory as Brindle's, whatever the release held.
    if (const fs::path marker = staging.path() / kInstallMarker; !fs::exists(marker)) {
        UniqueFd out(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!out || ::write(out.get(), kInstallMarkerText.data(), kInstallMarkerText.size()) !=
                        static_cast<ssize_t>(kInstallMarkerText.size())) {
            return std::unexpected(
                ReplaceError{"could not write " + marker.string() + ": " + os_error(errno), false});
        }
    }
    // The new directory is the old one's heir: its owner (which only root can give) and its
    // permission bits, rather than mkdtemp's 0700 and whoever unpacked it.
    if (::geteuid() == 0 && (old.st_uid != 0 || old.st_gid != 0)) {
        if (auto owned = chown_tree(staging.path(), old.st_uid, old.st_gid); !owned) {
            return std::unexpected(ReplaceError{owned.error(), false});
        }
    }
    if (::chmod(staging.path().c_str(), old.st_mode & 07777) != 0) {
        return std::unexpected(ReplaceError{
            "could not set the mode of " + staging.path().string() + ": " + os_error(errno),
            false});
    }
    if (after_step) {
        after_step("unpacked");
    }
    // One rename exchanges the two directories: there is no moment without an application.
    if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, app_dir.c_str(), RENAME_EXCHANGE) !=
        0) {
        const int err = errno;
        return std::unexpected(ReplaceError{
            "could not replace " + app_dir.string() + ": " + os_error(err), needs_admin(err)});
    }
    if (after_step) {
        after_step("exchanged");
    }
    // The staging directory now holds the old application and is deleted with it.
    touch(app_dir);
    return {};
}

std::expected<void, std::string> install_archive(const SignedArchive& archive,
                                                 const InstallTarget& target) {
    auto replaced = replace_app_dir(archive.bytes, target.app_dir);
    if (replaced) {
        return {};
    }
    if (replaced.error().needs_admin) {
        return install_as_admin(archive, target);
    }
    return std::unexpected(replaced.error().text);
}

}  // namespace brindle::base
