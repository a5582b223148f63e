#include "base/update_helper.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.hpp"
#include "base/minisign.hpp"
#include "base/process.hpp"
#include "base/release.hpp"
#include "base/utf8.hpp"

namespace brindle::base {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMoveFailed = "Failed to move the new app into place";
constexpr std::string_view kRequestForm = "brindle-update-helper 1";
// A release is tens of megabytes; the helper keeps no more than this in memory.
constexpr std::size_t kRequestLimit = (std::size_t{1} << 30) + (1 << 16);
// pkexec's own exit statuses: the administrator dismissed the dialog, or was not
// authorised or could not run the program.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The request in a memory file that nobody can change once it is written: the helper
// reads it once, but a file the user could still write is not what root should read.
std::expected<UniqueFd, std::string> sealed_request(const SignedArchive& archive) {
    UniqueFd fd(::memfd_create("brindle-update", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) {
        return std::unexpected("could not hand the release over: " + os_error(errno));
    }
    if (!write_all(fd.get(), update_helper_request(archive)) ||
        ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
            0 ||
        ::lseek(fd.get(), 0, SEEK_SET) != 0) {
        return std::unexpected("could not hand the release over: " + os_error(errno));
    }
    return fd;
}

std::expected<std::string, std::string> read_request(int input) {
    std::string bytes;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(input, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected("could not read the release: " + os_error(errno));
        }
        if (n == 0) {
            return bytes;
        }
        if (bytes.size() + static_cast<std::size_t>(n) > kRequestLimit) {
            return std::unexpected(std::string("the release is larger than any release"));
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

// Takes the next line off `rest`.
std::optional<std::string_view> take_line(std::string_view& rest) {
    const std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    return line;
}

// The helper's last line of complaint, without its program name.
std::string reason(const std::string& err) {
    std::string_view text = trim(err);
    if (const std::size_t lf = text.rfind('\n'); lf != std::string_view::npos) {
        text.remove_prefix(lf + 1);
    }
    const std::string prefix = std::string(kUpdateHelperName) + ": ";
    if (text.starts_with(prefix)) {
        text.remove_prefix(prefix.size());
    }
    return std::string(text);
}

}  // namespace

std::string update_helper_request(const SignedArchive& archive) {
    std::string request;
    request.reserve(archive.bytes.size() + archive.signature.size() + 128);
    request.append(kRequestForm).append("\n");
    request.append(archive.name).append("\n");
    request.append(archive.signature).append("\n");
    request.append(archive.bytes);
    return request;
}

std::expected<void, std::string> install_as_admin(const SignedArchive& archive,
                                                  const InstallTarget& target) {
    if (target.log) {
        target.log("app installation needs admin privileges");
    }
    // The helper of the installed application, never one from elsewhere: it is what the
    // administrator is asked to run, and it decides from its own place what it replaces.
    const fs::path helper = target.app_dir / "bin" / kUpdateHelperName;
    if (!target.admin_helper || ::access(helper.c_str(), X_OK) != 0) {
        return std::unexpected(std::string(kMoveFailed));
    }
    auto request = sealed_request(archive);
    if (!request) {
        return std::unexpected(std::string(kMoveFailed) + ": " + request.error());
    }
    SpawnOptions options;
    options.program = *target.admin_helper;
    options.args = {helper.string()};
    options.in = request->get();
    options.err = Sink::pipe();
    auto child = Child::spawn(options);
    if (!child) {
        return std::unexpected(std::string(kMoveFailed));
    }
    auto done = child->collect();
    if (!done) {
        return std::unexpected(std::string(kMoveFailed));
    }
    if (done->status.success()) {
        return {};
    }
    const auto code = done->status.code();
    if (!code || *code == kPkexecDismissed || *code == kPkexecRefused ||
        reason(done->err).empty()) {
        return std::unexpected(std::string(kMoveFailed));
    }
    return std::unexpected(std::string(kMoveFailed) + ": " + reason(done->err));
}

std::expected<void, std::string> run_update_helper(int input, const fs::path& program,
                                                   std::string_view pubkey, const Version& version,
                                                   const StepHook& after_step) {
    // What is replaced follows from where this program is installed, not from anything the
    // caller says.
    const auto app_dir = installed_app_dir(program, kUpdateHelperName);
    if (!app_dir) {
        return std::unexpected(std::string("this helper is not part of an installed Brindle"));
    }
    if (trim(pubkey).empty()) {
        return std::unexpected(std::string("this build has no updater key"));
    }
    auto request = read_request(input);
    if (!request) {
        return std::unexpected(request.error());
    }
    std::string_view rest = *request;
    const auto form = take_line(rest);
    const auto name = take_line(rest);
    const auto signature = take_line(rest);
    if (!form || *form != kRequestForm || !name || !signature) {
        return std::unexpected(std::string("the request is not an update request"));
    }
    // The bytes in this process's own memory are the ones verified and the ones unpacked.
    auto comment = minisign_verify(rest, *signature, trim(pubkey));
    if (!comment) {
        return std::unexpected(comment.error());
    }
    const auto release = parse_trusted_comment(*comment);
    if (!release || release->archive_name != *name || !(release->version > version)) {
        return std::unexpected("the signed release is " + *comment);
    }
    auto replaced = replace_app_dir(rest, *app_dir, after_step);
    if (!replaced) {
        return std::unexpected(replaced.error().text);
    }
    return {};
}

}  // namespace brindle::base
