// The application's URL scheme, brindle://localhost/…, answered from the asset resolver of
// the configuration. Nothing is read from disk or the network to answer it.

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "platform/app_core.hpp"
#include "platform/gobject_ptr.hpp"

namespace brindle::platform {

namespace {

constexpr const char* kScheme = "brindle";

void fail_request(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// The host must be "localhost"; anything else names nothing the application has.
bool is_own_host(const char* uri) {
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    if (parsed == nullptr) {
        return false;
    }
    const char* host = g_uri_get_host(parsed);
    bool own = host != nullptr && g_ascii_strcasecmp(host, "localhost") == 0;
    g_uri_unref(parsed);
    return own;
}

// The raw, still percent-encoded path of the URI: the resolver decodes it exactly once.
std::string raw_path(const char* uri) {
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    if (parsed == nullptr) {
        return {};
    }
    std::string path = g_uri_get_path(parsed);
    g_uri_unref(parsed);
    return path;
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<AppCore>*>(data);
    std::shared_ptr<AppCore> core = weak->lock();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!core || uri == nullptr || !core->context.assets || !is_own_host(uri)) {
        fail_request(request);
        return;
    }
    std::optional<Asset> asset = core->context.assets(raw_path(uri));
    if (!asset) {
        fail_request(request);
        return;
    }
    auto* owned = new std::string(std::move(asset->bytes));
    GBytesPtr bytes(g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned));
    GRef<GInputStream> stream =
        GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    GRef<WebKitURISchemeResponse> response = GRef<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(owned->size())));
    webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
    // The type also goes into the headers, where fetch() and the page's scripts read it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", asset->content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes it
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void install_url_scheme(AppCore& core) {
    static bool installed = false;
    WebKitWebContext* context = webkit_web_context_get_default();
    if (!installed) {
        installed = true;
        // Lives as long as the process: WebKit keeps the callback for the context's life.
        auto* weak = new std::weak_ptr<AppCore>(core.self);
        webkit_web_context_register_uri_scheme(context, kScheme, on_request, weak, nullptr);
        // Secure and CORS-enabled, so that module scripts, fetch and storage behave as on
        // an https origin.
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    }
}

}  // namespace brindle::platform
