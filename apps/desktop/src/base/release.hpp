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

// An RFC 3339 date-time ("2026-12-15T09:30:00Z", "…+01:00", with optional fractions).
bool is_rfc3339(std::string_view text);

}  // namespace brindle::base
