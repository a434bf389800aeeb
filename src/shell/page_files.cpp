/*
 * Answers the page's requests on the program's own origin from the embedded files, and tells
 * whether a URI belongs to that origin. serve_page_file maps "/" to the index, looks the path up
 * in the configuration's embedded files and picks a content type by extension. For HTML it also
 * puts a new style nonce in place of the placeholder and builds the policy from that nonce and the
 * files' script hashes.
 */
#include "shell/page_files.h"

#include <glib.h>

#include "shell/csp.h"

namespace bolk::shell {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    // The size check comes first so substr never starts past the end when the suffix is longer
    // than the text.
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
    // The first entry whose extension ends the path wins. The match is case-sensitive, so
    // "logo.PNG" falls through to the default.
    for (const Kind& k : kinds)
        if (ends_with(path, k.ext)) return k.type;
    return "application/octet-stream";
}

}  // namespace

std::string page_url(const std::string& file) {
    return std::string(PAGE_SCHEME) + "://" + PAGE_HOST + "/" + file;
}

bool is_own_origin(const char* uri) {
    if (!uri) return false;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    const bool own = scheme && host && g_strcmp0(scheme, PAGE_SCHEME) == 0 &&
                     g_strcmp0(host, PAGE_HOST) == 0 && g_uri_get_port(parsed) == -1 &&
                     g_uri_get_userinfo(parsed) == nullptr;
    g_uri_unref(parsed);
    return own;
}

PageResponse serve_page_file(const AppConfig& config, std::string_view path) {
    if (path == "/") path = "/index.html";
    // With no embedded files at all, every path gets the 404.
    const EmbeddedFile* file = config.files ? config.files->find(path) : nullptr;
    if (!file) return PageResponse{404, "text/plain", "not found", ""};

    PageResponse r;
    r.content_type = content_type_of(path);
    if (r.content_type == "text/html") {
        // Each HTML response gets its own nonce, so the policy fits only this copy of the
        // document.
        const std::string nonce = fresh_nonce();
        r.body = with_style_nonce(std::string(file->bytes()), nonce);
        // config.files is non-null here because the file was found in it.
        r.policy = served_policy(config.csp, nonce, config.files->script_hashes);
    } else {
        r.body = std::string(file->bytes());
    }
    return r;
}

}  // namespace bolk::shell
