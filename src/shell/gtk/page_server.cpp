/*
 * Answers WebKit's requests for the program's own scheme. A path is taken only from addresses of
 * the program's own origin; it is percent-decoded and handed to serve_page_file. Any other
 * address, or one that fails to parse, gets 404, and an exception gets 500 with its message. The
 * body is moved to the heap and wrapped in GBytes, so the stream reads it in place and frees it
 * together with the bytes.
 */
#include "shell/gtk/page_server.h"

#include <webkit2/webkit2.h>

#include "shell/page_files.h"

namespace bolk::shell {
namespace {

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* config = static_cast<const AppConfig*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);

    std::string path;
    if (is_own_origin(uri)) {
        GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
        if (parsed) {
            const char* raw = g_uri_get_path(parsed);
            // An address with no path asks for "/". If decoding fails, path stays empty and the
            // request gets the 404 below.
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

    // The size is read before the move, because the moved-from body can no longer be relied on for
    // it.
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

void register_page_scheme(WebKitWebContext* context, const AppConfig* config) {
    // WebKit keeps the config pointer as callback data and calls on_request with it for each
    // request, so the config must outlive the context.
    webkit_web_context_register_uri_scheme(context, PAGE_SCHEME, on_request,
                                           const_cast<AppConfig*>(config), nullptr);
    // A secure context like https, so that the page gets the same web platform as on the web.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), PAGE_SCHEME);
}

}  // namespace bolk::shell
