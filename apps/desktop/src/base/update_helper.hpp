#pragma once

// The administrator's way of installing an update, for an application directory this user
// may not replace (a system-wide /opt/brindle owned by root).
//
// The privileged step trusts nothing this user can write. It is a program of the install
// itself, bin/brindle-update-helper, which pkexec runs as root after one password prompt.
// It gets the archive's bytes and signature on its standard input (a sealed memory file,
// read once into its own memory), verifies them again with the key built into it, refuses
// anything but a strictly newer release, finds the directory to replace from its own
// location, and replaces it as the ordinary path does: unpacked into a root-owned directory
// beside it, given the old directory's owner and mode, swapped in one atomic exchange.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/install.hpp"
#include "base/semver.hpp"

namespace brindle::base {

// Asks `target.admin_helper` (pkexec) to run the install's update helper with `archive`.
// Fails with "Failed to move the new app into place" when there is no helper or the
// administrator refused, and with that text, ": " and the helper's own reason when the
// helper refused the release.
std::expected<void, std::string> install_as_admin(const SignedArchive& archive,
                                                  const InstallTarget& target);

// What install_as_admin writes to the helper's standard input: a first line naming the
// request's form, the archive's name, the signature, then the archive's bytes.
std::string update_helper_request(const SignedArchive& archive);

// The helper's whole work. `input` is its standard input; `program` its own file
// ("/proc/self/exe"), from which the application directory is found; `pubkey` and
// `version` the key and version built into it. `after_step` lets a test stop it between
// steps, as a crash would.
std::expected<void, std::string> run_update_helper(int input, const std::filesystem::path& program,
                                                   std::string_view pubkey, const Version& version,
                                                   const StepHook& after_step = {});

}  // namespace brindle::base
