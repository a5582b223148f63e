#include "platform/updater.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/install.hpp"
#include "base/minisign.hpp"
#include "base/release.hpp"
#include "base/utf8.hpp"

namespace brindle::platform {
namespace {

constexpr const char* kTarget = "linux";
constexpr const char* kArch = "x86_64";
constexpr const char* kBundleType = "app";
constexpr const char* kUserAgent = "brindle-updater/1";
// A manifest is a few hundred bytes; a release tens of megabytes. Anything far larger is
// not a release and is not kept in memory.
constexpr std::size_t kManifestLimit = 1 << 20;
constexpr std::size_t kArchiveLimit = std::size_t{1} << 30;

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Sink {
    std::string body;
    std::size_t limit = 0;
    const std::function<void(std::size_t, std::size_t)>* on_chunk = nullptr;
    CURL* curl = nullptr;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink->body.size() + n > sink->limit) {
        return 0;  // curl reports a write error and ends the transfer
    }
    curl_off_t total = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    // Room for the announced length at once: growing by doubling would briefly hold up to
    // twice the archive.
    if (sink->body.empty() && total > 0 && static_cast<std::size_t>(total) <= sink->limit) {
        sink->body.reserve(static_cast<std::size_t>(total));
    }
    sink->body.append(data, n);
    if (sink->on_chunk != nullptr && *sink->on_chunk) {
        (*sink->on_chunk)(n, total > 0 ? static_cast<std::size_t>(total) : 0);
    }
    return n;
}

struct Response {
    long status = 0;
    std::string body;
};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
}

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

std::expected<Response, std::string> get(
    const std::string& url, const char* accept, std::size_t limit, const UpdaterOptions& options,
    const std::function<void(std::size_t, std::size_t)>* on_chunk = nullptr) {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) {
        return std::unexpected(std::string("the HTTP client could not start"));
    }
    const std::string accept_header = std::string("Accept: ") + accept;
    std::unique_ptr<curl_slist, ListDeleter> headers(
        curl_slist_append(nullptr, accept_header.c_str()));
    Sink sink{{}, limit, on_chunk, curl.get()};
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    // Releases are code this application will run: they travel over TLS only, redirects
    // included, with the server's certificate checked.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // The trust store named by OpenSSL's usual variables, as other TLS clients on this
    // system honour them; libcurl's compiled-in bundle otherwise.
    if (const char* file = env("SSL_CERT_FILE")) {
        curl_easy_setopt(c, CURLOPT_CAINFO, file);
    }
    if (const char* dir = env("SSL_CERT_DIR")) {
        curl_easy_setopt(c, CURLOPT_CAPATH, dir);
    }
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_limit.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options.transfer_limit.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_limit.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        if (code == CURLE_WRITE_ERROR && sink.body.size() + CURL_MAX_WRITE_SIZE > limit) {
            return std::unexpected(std::string("the response is larger than any release"));
        }
        return std::unexpected(std::string(*error != '\0' ? error : curl_easy_strerror(code)));
    }
    Response response;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(sink.body);
    return response;
}

}  // namespace

std::optional<std::filesystem::path> installed_app_dir(const UpdaterOptions& options) {
    return base::installed_app_dir(options.program);
}

std::string expand_endpoint(std::string url, const std::string& version) {
    const std::pair<const char*, std::string> values[] = {
        {"current_version", version},
        {"target", kTarget},
        {"arch", kArch},
        {"bundle_type", kBundleType},
    };
    for (const auto& [name, value] : values) {
        replace_all(url, "{{" + std::string(name) + "}}", value);
        replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
        replace_all(url, "%7b%7b" + std::string(name) + "%7d%7d", value);
    }
    return url;
}

std::vector<std::string> Updater::platform_keys() {
    const std::string os_arch = std::string(kTarget) + "-" + kArch;
    return {os_arch + "-" + kBundleType, os_arch};
}

std::expected<Updater, std::string> Updater::build(const nlohmann::json& settings,
                                                   base::Version current, UpdaterOptions options) {
    if (!settings.is_object()) {
        return std::unexpected(std::string("the updater has no settings"));
    }
    Updater updater;
    const auto endpoints = settings.find("endpoints");
    if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty()) {
        return std::unexpected(std::string("the updater has no endpoints"));
    }
    for (const auto& url : *endpoints) {
        if (!url.is_string() || !url.get<std::string>().starts_with("https://")) {
            return std::unexpected("the endpoint " + url.dump() + " is not an https URL");
        }
        updater.endpoints_.push_back(url.get<std::string>());
    }
    const auto pubkey = settings.find("pubkey");
    if (pubkey == settings.end() || !pubkey->is_string() ||
        base::trim(pubkey->get<std::string>()).empty()) {
        return std::unexpected(std::string("the updater has no public key"));
    }
    updater.pubkey_ = std::string(base::trim(pubkey->get<std::string>()));
    if (!base::base64_decode(updater.pubkey_)) {
        return std::unexpected(std::string("the updater's public key is not Base64"));
    }
    updater.current_ = std::move(current);
    updater.options_ = std::move(options);
    return updater;
}

std::expected<std::optional<Update>, std::string> Updater::check() const {
    const std::string version = current_.to_string();
    for (const std::string& endpoint : endpoints_) {
        auto response =
            get(expand_endpoint(endpoint, version), "application/json", kManifestLimit, options_);
        if (!response) {
            return std::unexpected(response.error());
        }
        if (response->status == 204) {
            return std::nullopt;
        }
        if (response->status < 200 || response->status > 299) {
            continue;
        }
        auto manifest = base::parse_manifest(response->body);
        if (!manifest) {
            return std::unexpected(manifest.error());
        }
        if (!base::is_newer(manifest->version, current_)) {
            return std::nullopt;
        }
        return Update{manifest->version.to_string(), std::move(*manifest)};
    }
    return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));
}

std::expected<void, std::string> Updater::download_and_install(
    const Update& update, const std::function<void(std::size_t, std::size_t)>& on_chunk,
    const std::function<void()>& on_done) const {
    auto entry = base::platform_entry(update.manifest, platform_keys());
    if (!entry) {
        return std::unexpected(entry.error());
    }
    auto response = get(entry->url, "application/octet-stream", kArchiveLimit, options_, &on_chunk);
    if (!response) {
        return std::unexpected(response.error());
    }
    if (response->status < 200 || response->status > 299) {
        return std::unexpected("Download request failed with status: " +
                               std::to_string(response->status));
    }
    if (on_done) {
        on_done();
    }
    // Nothing is written before the archive is known to come from the key's holder, and to
    // be the release the manifest announces: the manifest is not signed, the trusted comment
    // is, so an old signed archive under a newer manifest version goes no further.
    auto comment = base::minisign_verify(response->body, entry->signature, pubkey_);
    if (!comment) {
        return std::unexpected(comment.error());
    }
    const std::string name = base::url_file_name(entry->url);
    if (auto named = base::check_signed_release(*comment, update.manifest.version, name); !named) {
        return std::unexpected(named.error());
    }
    const auto app_dir = installed_app_dir(options_);
    if (!app_dir) {
        return std::unexpected(std::string("this copy of Brindle is not an installed application"));
    }
    base::InstallTarget target;
    target.app_dir = *app_dir;
    target.log = options_.log;
    target.admin_helper = options_.admin_helper;
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        if (target.admin_helper) {
            break;
        }
        const std::filesystem::path helper = std::filesystem::path(dir) / "pkexec";
        if (::access(helper.c_str(), X_OK) == 0) {
            target.admin_helper = helper;
        }
    }
    return base::install_archive(base::SignedArchive{response->body, entry->signature, name},
                                 target);
}

}  // namespace brindle::platform
