#pragma once

// Replacing the installed application directory with a verified release archive.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brindle::base {

struct InstallTarget {
    // The application directory: the one holding bin/brindle and resources/.
    std::filesystem::path app_dir;
    // The administrator helper (pkexec), used when the application directory's parent is
    // not writable; nothing when none was found.
    std::optional<std::filesystem::path> admin_helper;
    // Where the installer says what it does beyond its result ("app installation needs
    // admin privileges").
    std::function<void(std::string_view)> log;
};

// Unpacks `archive` (a verified tar.gz, see unpack_tar_gz) into a new directory beside the
// application directory and swaps the two in one rename, so that a crash leaves either the
// old or the new application, never a mix; the old one is then deleted. When the parent
// directory cannot be written, unpacks into a temporary directory and asks the
// administrator helper to put it in place, passing both paths as plain arguments.
std::expected<void, std::string> install_archive(std::string_view archive,
                                                 const InstallTarget& target);

// The administrator's way alone: unpacks into a temporary directory, then runs
// `target.admin_helper` (pkexec) with a fixed shell script that deletes the application
// directory and moves the new one there, both paths passed as plain arguments. Fails with
// "Failed to move the new app into place" when the helper is missing, refused or fails.
std::expected<void, std::string> install_as_admin(std::string_view archive,
                                                  const InstallTarget& target);

// The installed application directory for an executable: the parent of its bin/ directory,
// or nothing for an executable outside one (a build tree).
std::optional<std::filesystem::path> app_dir_for(const std::filesystem::path& executable);

}  // namespace brindle::base
