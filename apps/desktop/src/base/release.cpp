#include "base/release.hpp"

#include <nlohmann/json.hpp>

#include "base/number.hpp"

namespace brindle::base {
namespace {

using Json = nlohmann::json;

std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) {
        return std::nullopt;
    }
    const auto value = parse_unsigned(text.substr(at, count));
    if (!value || text[at] == '+') {
        return std::nullopt;
    }
    return static_cast<unsigned>(*value);
}

std::expected<std::string, std::string> required_string(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        return std::unexpected(std::string("the `") + name +
                               "` field was not set on the updater response");
    }
    if (!it->is_string()) {
        return std::unexpected(std::string("invalid type for `") + name + "`: expected a string");
    }
    return it->get<std::string>();
}

}  // namespace

bool is_rfc3339(std::string_view t) {
    // date "YYYY-MM-DD", a "T" (or "t" or a space), time "hh:mm:ss", optional fraction,
    // then "Z" or an offset "+hh:mm".
    const auto year = digits(t, 0, 4);
    const auto month = digits(t, 5, 2);
    const auto day = digits(t, 8, 2);
    const auto hour = digits(t, 11, 2);
    const auto minute = digits(t, 14, 2);
    const auto second = digits(t, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' ||
        (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':') {
        return false;
    }
    static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    if (*month < 1 || *month > 12 || *day < 1 || *day > kDays[*month - 1] ||
        (*month == 2 && *day == 29 && !leap) || *hour > 23 || *minute > 59 || *second > 60) {
        return false;
    }
    std::size_t i = 19;
    if (i < t.size() && t[i] == '.') {
        const std::size_t start = ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            ++i;
        }
        if (i == start) {
            return false;
        }
    }
    if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
        return i + 1 == t.size();
    }
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        const auto oh = digits(t, i + 1, 2);
        const auto om = digits(t, i + 4, 2);
        return oh && om && t[i + 3] == ':' && *oh <= 23 && *om <= 59 && i + 6 == t.size();
    }
    return false;
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
    const Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        return std::unexpected(std::string("the release JSON could not be read"));
    }
    if (!json.is_object()) {
        return std::unexpected(std::string("the release JSON is not an object"));
    }
    Manifest manifest;
    const char* version_key = json.contains("version") ? "version" : "name";
    auto version_text = required_string(json, version_key);
    if (!version_text) {
        return std::unexpected(
            std::string("the `version` field was not set on the updater "
                        "response"));
    }
    std::string_view v = *version_text;
    while (v.starts_with('v')) {
        v.remove_prefix(1);
    }
    auto version = Version::parse(v);
    if (!version) {
        return std::unexpected("invalid value for `version`: " + version.error());
    }
    manifest.version = std::move(*version);
    if (const auto it = json.find("notes"); it != json.end() && it->is_string()) {
        manifest.notes = it->get<std::string>();
    }
    if (const auto it = json.find("pub_date"); it != json.end() && !it->is_null()) {
        if (!it->is_string() || !is_rfc3339(it->get<std::string>())) {
            return std::unexpected("invalid value for `pub_date`: " + it->dump() +
                                   " is not an RFC 3339 date-time");
        }
        manifest.pub_date = it->get<std::string>();
    }
    if (const auto it = json.find("platforms"); it != json.end() && !it->is_null()) {
        if (!it->is_object()) {
            return std::unexpected(std::string("invalid type for `platforms`: expected an object"));
        }
        std::map<std::string, ReleaseEntry> platforms;
        for (const auto& [key, value] : it->items()) {
            if (!value.is_object()) {
                return std::unexpected("invalid type for the platform `" + key +
                                       "`: expected an object");
            }
            auto url = required_string(value, "url");
            if (!url) {
                return std::unexpected(url.error());
            }
            auto signature = required_string(value, "signature");
            if (!signature) {
                return std::unexpected(signature.error());
            }
            platforms[key] = ReleaseEntry{std::move(*url), std::move(*signature)};
        }
        manifest.platforms = std::move(platforms);
    } else {
        auto url = required_string(json, "url");
        if (!url) {
            return std::unexpected(url.error());
        }
        auto signature = required_string(json, "signature");
        if (!signature) {
            return std::unexpected(signature.error());
        }
        manifest.url = std::move(*url);
        manifest.signature = std::move(*signature);
    }
    return manifest;
}

bool is_newer(const Version& candidate, const Version& current) {
    return candidate > current;
}

std::expected<ReleaseEntry, std::string> platform_entry(const Manifest& manifest,
                                                        const std::vector<std::string>& keys) {
    if (!manifest.platforms) {
        return ReleaseEntry{manifest.url.value_or(""), manifest.signature.value_or("")};
    }
    for (const std::string& key : keys) {
        if (const auto it = manifest.platforms->find(key); it != manifest.platforms->end()) {
            return it->second;
        }
    }
    return std::unexpected("the platform `" + (keys.empty() ? std::string() : keys.front()) +
                           "` was not found in the response `platforms` object");
}

std::optional<SignedRelease> parse_trusted_comment(std::string_view comment) {
    // Exactly three words separated by single spaces: "Brindle", the version, the name.
    static constexpr std::string_view kProduct = "Brindle ";
    if (!comment.starts_with(kProduct)) {
        return std::nullopt;
    }
    comment.remove_prefix(kProduct.size());
    const std::size_t space = comment.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view version_text = comment.substr(0, space);
    const std::string_view name = comment.substr(space + 1);
    if (name.empty() || name.find_first_of(" /") != std::string_view::npos) {
        return std::nullopt;
    }
    while (version_text.starts_with('v')) {
        version_text.remove_prefix(1);
    }
    auto version = Version::parse(version_text);
    if (!version) {
        return std::nullopt;
    }
    return SignedRelease{std::move(*version), std::string(name)};
}

std::expected<void, std::string> check_signed_release(std::string_view comment,
                                                      const Version& version,
                                                      std::string_view archive_name) {
    const auto signed_release = parse_trusted_comment(comment);
    if (!signed_release || signed_release->version != version ||
        signed_release->archive_name != archive_name) {
        return std::unexpected("the signed release is " + std::string(comment));
    }
    return {};
}

std::string url_file_name(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
        const std::size_t path = url.find('/');
        url = path == std::string_view::npos ? std::string_view() : url.substr(path);
    }
    const std::size_t slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

}  // namespace brindle::base
