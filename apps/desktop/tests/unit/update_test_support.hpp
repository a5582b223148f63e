#pragma once

// Helpers for the updater's tests: real minisign keys and signatures, and tar archives
// crafted by Python's tarfile, including ones no honest release would contain.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/minisign.hpp"
#include "base/process.hpp"
#include "process_test_support.hpp"

namespace brindle::testing {

// Runs a program to its end; fails the test when it does not succeed.
inline std::string run_tool(const std::filesystem::path& program, std::vector<std::string> args,
                            const std::optional<std::filesystem::path>& cwd = std::nullopt) {
    base::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.cwd = cwd;
    options.out = base::Sink::pipe();
    options.err = base::Sink::pipe();
    auto child = base::Child::spawn(options);
    if (!child) {
        ADD_FAILURE() << program << ": " << child.error();
        return {};
    }
    auto done = child->collect();
    if (!done || !done->status.success()) {
        ADD_FAILURE() << program << " failed: " << (done ? done->err : done.error());
        return {};
    }
    return done->out;
}

// A minisign key pair made by the minisign program, without a password.
struct MinisignKey {
    std::filesystem::path pub;
    std::filesystem::path sec;

    MinisignKey(const std::filesystem::path& dir, const std::string& name)
        : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
        run_tool("/usr/bin/minisign", {"-G", "-W", "-p", pub.string(), "-s", sec.string()});
    }
    // A key pair that already exists, its public key beside the secret one.
    explicit MinisignKey(const std::filesystem::path& secret)
        : pub(std::filesystem::path(secret).replace_extension(".pub")), sec(secret) {}
    // The public key as the build carries it: the whole file, Base64 encoded.
    std::string config_value() const { return base::base64_encode(read_file(pub)); }

    // Signs `file` as minisign does by default (prehashed, "ED") or, with `legacy`, the
    // old way ("Ed"); returns the signature file's Base64, as a manifest carries it.
    std::string sign(const std::filesystem::path& file, bool legacy = false,
                     const std::string& trusted = "release") const {
        const std::filesystem::path sig = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
        std::vector<std::string> args = {"-S", "-s",         sec.string(), "-m",   file.string(),
                                         "-x", sig.string(), "-t",         trusted};
        if (legacy) {
            args.push_back("-l");
        }
        run_tool("/usr/bin/minisign", args);
        return base::base64_encode(read_file(sig));
    }
};

// Writes a tar.gz at `archive` from a list of entries, each "kind:name[:data]" where kind is
// file, exe (an executable file), copy (an executable file with the content of the file
// that data names), dir, symlink (data = target), hardlink (data = target) or fifo.
inline void make_tar(const std::filesystem::path& archive,
                     const std::vector<std::string>& entries) {
    static constexpr const char* kScript = R"py(
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz") as tar:
    for spec in sys.argv[2:]:
        kind, name, data = (spec.split(":", 2) + [""])[:3]
        info = tarfile.TarInfo(name)
        info.mode = 0o755 if kind in ("dir", "exe", "copy") else 0o644
        payload = None
        if kind in ("file", "exe", "copy"):
            payload = open(data, "rb").read() if kind == "copy" else data.encode()
            info.size = len(payload)
        elif kind == "dir":
            info.type = tarfile.DIRTYPE
        elif kind == "symlink":
            info.type, info.linkname = tarfile.SYMTYPE, data
        elif kind == "hardlink":
            info.type, info.linkname = tarfile.LNKTYPE, data
        elif kind == "fifo":
            info.type = tarfile.FIFOTYPE
        tar.addfile(info, io.BytesIO(payload) if payload is not None else None)
)py";
    std::vector<std::string> args = {"-c", kScript, archive.string()};
    args.insert(args.end(), entries.begin(), entries.end());
    run_tool("/usr/bin/python3", args);
}

}  // namespace brindle::testing
