#include "shell/gtk/page_server.h"

#include <webkit2/webkit2.h>

#include "shell/csp.h"
#include "shell/gtk/main_window.h"

namespace bolk::shell {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

const char* content_type_of(std::string_view path) {
    struct Kind {
        const char* ext;
        const char* type;
    };
    static const Kind kinds[] = {
        {".html", "text/html"},   {".htm", "text/html"},         {".js", "text/javascript"},
        {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},    {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},    {".webp", "image/webp"},       {".ico", "image/x-icon"},
        {".woff2", "font/woff2"}, {".woff", "font/woff"},        {".ttf", "font/ttf"},
        {".txt", "text/plain"},
    };
    for (const Kind& k : kinds)
        if (ends_with(path, k.ext)) return k.type;
    return "application/octet-stream";
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* config = static_cast<const AppConfig*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);

    std::string path;
    if (is_own_origin(uri)) {
        GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
        if (parsed) {
            const char* raw = g_uri_get_path(parsed);
            if (char* decoded = g_uri_unescape_string(raw && *raw ? raw : "/", nullptr)) {
                path = decoded;
                g_free(decoded);
            }
            g_uri_unref(parsed);
        }
    }
    PageResponse r{404, "text/plain", "not found", ""};
    try {
        if (!path.empty()) r = serve_page_file(*config, path);
    } catch (const std::exception& e) {
        r = PageResponse{500, "text/plain", e.what(), ""};
    }

    gsize size = r.body.size();
    auto* heap = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        heap->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);

    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, r.status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    if (!r.policy.empty()) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", r.policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace

PageResponse serve_page_file(const AppConfig& config, std::string_view path) {
    if (path == "/") path = "/index.html";
    const EmbeddedFile* file = config.files ? config.files->find(path) : nullptr;
    if (!file) return PageResponse{404, "text/plain", "not found", ""};

    PageResponse r;
    r.content_type = content_type_of(path);
    if (r.content_type == "text/html") {
        const std::string nonce = fresh_nonce();
        r.body = with_style_nonce(std::string(file->bytes()), nonce);
        r.policy = served_policy(config.csp, nonce, config.files->script_hashes);
    } else {
        r.body = std::string(file->bytes());
    }
    return r;
}

void register_page_scheme(WebKitWebContext* context, const AppConfig* config) {
    webkit_web_context_register_uri_scheme(context, PAGE_SCHEME, on_request,
                                           const_cast<AppConfig*>(config), nullptr);
    // A secure context like https, so that the page gets the same web platform as on the web.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), PAGE_SCHEME);
}

}  // namespace bolk::shell
