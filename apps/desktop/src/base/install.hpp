#pragma once

// Replacing the installed application directory with a verified release archive.
//
// The updater replaces a whole directory, so it must only ever touch one that is provably
// Brindle's own: the one `make install` laid out, with its marker, whose bin/brindle is the
// program running. Anything else (a build tree, a copy in ~/.local/bin whose parent is all
// of ~/.local) is never updated.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brindle::base {

// The file `make install` leaves in Brindle's application directory; each release carries
// it too. Its presence makes the directory one the updater may replace whole.
inline constexpr std::string_view kInstallMarker = ".brindle-install";
inline constexpr std::string_view kInstallMarkerText =
    "This directory is Brindle's own: each update replaces all of it.\n";
// The privileged update helper, in bin/ beside brindle.
inline constexpr std::string_view kUpdateHelperName = "brindle-update-helper";

// The application directory of the installed Brindle whose program `program` is (the
// running one's "/proc/self/exe", or a path): the parent of the bin/ directory holding
// that program under the name `name`, when it holds the install marker and bin/brindle,
// and the file there is the very file `program` names. Nothing for anything else.
std::optional<std::filesystem::path> installed_app_dir(const std::filesystem::path& program,
                                                       std::string_view name = "brindle");

// A verified release archive, with what it was verified against: an administrator's helper
// verifies it again itself rather than trusting the caller.
struct SignedArchive {
    std::string_view bytes;
    std::string signature;  // the Base64 of the minisign signature file
    std::string name;       // the archive's file name, which its trusted comment names
};

// A step of replacing the directory has been done: "unpacked" (the new tree is complete
// beside the old one), then "exchanged" (the two have traded places).
using StepHook = std::function<void(std::string_view step)>;

struct InstallTarget {
    // The application directory, as installed_app_dir found it.
    std::filesystem::path app_dir;
    // The administrator helper (pkexec), used when the application directory cannot be
    // replaced by this user; nothing when none was found.
    std::optional<std::filesystem::path> admin_helper;
    // Where the installer says what it does beyond its result ("app installation needs
    // admin privileges").
    std::function<void(std::string_view)> log;
};

// Why replacing the directory failed, and whether it was for lack of permission (so that
// an administrator could do it).
struct ReplaceError {
    std::string text;
    bool needs_admin = false;
};

// Unpacks `archive` (verified by the caller) into a new directory beside `app_dir`, checks
// that it holds an executable bin/brindle ("the release holds no bin/brindle"), gives it the
// install marker and the old directory's mode (and, when run as root, its owner and group
// throughout), and swaps the two in one atomic exchange: a crash at any moment leaves either
// the old or the new application, never none and never a mix. The old one is then deleted.
// Stale directories of an interrupted earlier update are removed first.
std::expected<void, ReplaceError> replace_app_dir(std::string_view archive,
                                                  const std::filesystem::path& app_dir,
                                                  const StepHook& after_step = {});

// The ordinary way: replace_app_dir as this user, or, when this user may not, the
// administrator's way below.
std::expected<void, std::string> install_archive(const SignedArchive& archive,
                                                 const InstallTarget& target);

// Removes the staging directories (".{name}.update-XXXXXX" beside the application
// directory) that an update interrupted by a crash left behind. A directory another
// update is still working in is locked by it and left alone.
void remove_stale_staging(const std::filesystem::path& app_dir);

// Removes a directory tree without following any symbolic link in it: every step is taken
// relative to an open directory, so a tree that someone else can change while it goes
// cannot redirect the removal elsewhere. True when nothing is left.
bool remove_tree(const std::filesystem::path& path);

}  // namespace brindle::base
