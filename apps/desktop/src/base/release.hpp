#pragma once

// The release manifest the update server answers with ("latest.json"), and the rules that
// pick a release from it: the version rule (no downgrade, pre-releases lower) and the
// platform entry rule.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.hpp"

namespace brindle::base {

// Where one platform's archive is and its signature (the Base64 of a minisign signature
// file).
struct ReleaseEntry {
    std::string url;
    std::string signature;
};

struct Manifest {
    Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // Present when the manifest has a "platforms" object.
    std::optional<std::map<std::string, ReleaseEntry>> platforms;
    // The top-level "url" and "signature", used only without "platforms".
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

// Reads a manifest. Fails with the reason it is invalid, for example "invalid value for
// `pub_date`: …" or "the `url` field was not set on the updater response".
std::expected<Manifest, std::string> parse_manifest(std::string_view json);

// True when `candidate` should replace `current`: strictly greater in semantic-version order.
bool is_newer(const Version& candidate, const Version& current);

// The entry under the first of `keys` found in "platforms", or the top-level one when the
// manifest has no "platforms" object.
std::expected<ReleaseEntry, std::string> platform_entry(const Manifest& manifest,
                                                        const std::vector<std::string>& keys);

// What a release's signature vouches for: `make release` signs each archive with the
// trusted comment "Brindle {version} {archive file name}", so the version and the name are
// covered by the key as much as the bytes are. The manifest around them is not signed.
struct SignedRelease {
    Version version;
    std::string archive_name;
};

// Reads a trusted comment of that form; nothing for any other text.
std::optional<SignedRelease> parse_trusted_comment(std::string_view comment);

// Succeeds when the trusted comment names `version` (as the manifest claims it) and the
// archive `archive_name`; otherwise fails with "the signed release is {comment}". This is
// what stops an old signed archive served under a newer manifest version.
std::expected<void, std::string> check_signed_release(std::string_view comment,
                                                      const Version& version,
                                                      std::string_view archive_name);

// The file name at the end of a URL's path, without its query or fragment.
std::string url_file_name(std::string_view url);

// An RFC 3339 date-time ("2026-12-15T09:30:00Z", "…+01:00", with optional fractions).
bool is_rfc3339(std::string_view text);

}  // namespace brindle::base
