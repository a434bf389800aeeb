/*
 * Parses and resolves addresses with libcurl's URL API into Url values. parse_url and resolve_url
 * both clean the reference and give it to curl_url_set with unsupported schemes allowed. They then
 * pass the handle to finish, which lowercases scheme and host and fills in the default port.
 * finish also builds a form of the address without the password and refuses any scheme other than
 * http and https. Each entry calls curl_ready first, so libcurl is initialised before its URL
 * functions run.
 */
#include "net/url.h"

#include <curl/curl.h>

#include <memory>

#include "net/chars.h"
#include "net/curl/curl_global.h"
#include "net/url_clean.h"

namespace bolk::net {
namespace {

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// Any failure, or a part with no value, yields an empty string. A returned buffer is copied and
// then freed with curl_free.
std::string get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* p = nullptr;
    if (curl_url_get(u, part, &p, flags) != CURLUE_OK || !p) return {};
    std::string out = p;
    curl_free(p);
    return out;
}

std::string parse_failure(const char* what, CURLUcode rc) {
    return std::string("Bad URL: ") + what + ": " + curl_url_strerror(rc);
}

// Reads the parsed address out of `u`; refuses schemes other than http and https.
Expected<Url> finish(CURLU* u) {
    Url url;
    url.text = get_part(u, CURLUPART_URL);
    url.scheme = get_part(u, CURLUPART_SCHEME);
    url.scheme = lower_text(std::move(url.scheme));
    url.host = get_part(u, CURLUPART_HOST);
    url.host = lower_text(std::move(url.host));
    // CURLU_DEFAULT_PORT supplies the scheme's default port when none is written, for example
    // "443" for https.
    url.port = get_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // The password must never reach a failure text or a log.
    UrlHandle copy(curl_url_dup(u));
    if (copy && curl_url_set(copy.get(), CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK)
        url.shown = get_part(copy.get(), CURLUPART_URL);
    if (url.shown.empty()) url.shown = url.scheme + "://" + url.host + "/";
    // The scheme is checked here because CURLU_NON_SUPPORT_SCHEME lets any scheme parse, and a
    // redirect location may name another one.
    if (url.scheme != "http" && url.scheme != "https")
        return Expected<Url>::failure(url.shown + ": Unknown Scheme: unknown scheme '" +
                                      url.scheme + "'");
    return url;
}

}  // namespace

Expected<Url> parse_url(std::string_view text) {
    curl_ready();
    std::string ref = clean_reference(text);
    std::string scheme = scheme_of(ref);
    // A reference without a scheme cannot be parsed without a base, so it fails before libcurl
    // sees it.
    if (scheme.empty())
        return Expected<Url>::failure("Bad URL: failed to parse URL: relative URL without a base");
    UrlHandle u(curl_url());
    if (!u) return Expected<Url>::failure("Bad URL: failed to parse URL: out of memory");
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        // When parsing fails and the scheme is not http or https, the scheme is reported instead
        // of libcurl's parse error.
        if (scheme != "http" && scheme != "https")
            return Expected<Url>::failure("Unknown Scheme: unknown scheme '" + scheme + "'");
        return Expected<Url>::failure(parse_failure("failed to parse URL", rc));
    }
    return finish(u.get());
}

Expected<Url> resolve_url(const Url& base, std::string_view location) {
    curl_ready();
    UrlHandle u(curl_url());
    // The base is parsed again from its full text so that the location can be resolved against it.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base.text.c_str(), 0) != CURLUE_OK)
        return Expected<Url>::failure(base.shown + ": Bad URL: cannot re-read the address");
    std::string ref = clean_reference(location);
    // Setting a URL on a handle that already holds one makes libcurl resolve it as a reference
    // relative to the held one.
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK)
        return Expected<Url>::failure(base.shown + ": " +
                                      parse_failure("bad redirect location", rc));
    return finish(u.get());
}

}  // namespace bolk::net
