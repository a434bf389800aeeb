#include "net/http_exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "net/curl_global.h"
#include "net/exchange_rules.h"
#include "net/failure_text.h"
#include "net/url.h"
#include "base/utf8.h"

namespace bolk::net {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using List = std::unique_ptr<curl_slist, ListFree>;

enum class Stop { none, redirect, too_big, bad_status, too_many_headers };

// One request/response on the wire; a redirect starts a new hop.
struct Hop {
    CURL* easy = nullptr;
    ResponseHead head;
    std::string body;
    Stop stop = Stop::none;
    bool reserved = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t n = size * count;
    switch (hop->head.feed(std::string_view(data, n))) {
        case ResponseHead::Step::more:
            return n;
        case ResponseHead::Step::bad_status:
            hop->stop = Stop::bad_status;
            return 0;
        case ResponseHead::Step::too_many_headers:
            hop->stop = Stop::too_many_headers;
            return 0;
        case ResponseHead::Step::done:
            break;
    }
    // A redirect's body is never read: the connection is dropped and the next hop starts.
    if (is_redirect(hop->head.status()) && hop->head.find("location")) {
        hop->stop = Stop::redirect;
        return 0;
    }
    return n;
}

// Room for the whole body at once where its size is known, so that a large body is not copied
// over and over while it grows. A compressed body's length says little about its decoded size:
// it gets the cap, of which only the pages actually written ever become resident.
std::size_t initial_capacity(const Hop& hop) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(hop.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
        length = -1;
    const bool encoded = hop.head.find("content-encoding") != nullptr;
    if (encoded && length > 64 * 1024) return kMaxBodyBytes;
    if (length > 0) return std::min<std::size_t>(static_cast<std::size_t>(length), kMaxBodyBytes);
    return 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t n = size * count;
    if (!hop->reserved) {
        hop->reserved = true;
        hop->body.reserve(initial_capacity(*hop));
    }
    // Decompressed bytes arrive here piece by piece; stopping at the cap keeps a compression
    // bomb from costing more memory than an honest body of the largest size.
    if (n > kMaxBodyBytes - hop->body.size()) {
        hop->stop = Stop::too_big;
        return 0;
    }
    hop->body.append(data, n);
    return n;
}

struct Attempt {
    const Url& url;
    const std::string& method;
    const std::optional<std::string>& body;
    const std::vector<std::pair<std::string, std::string>>& headers;
    std::chrono::milliseconds budget;
};

// Sets every option of one hop; the handle is reset first so nothing of a previous hop remains.
bool configure(CURL* h, const Attempt& a, Hop& hop, curl_slist* header_list, char* errbuf) {
    curl_easy_reset(h);
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) {
        ok = ok && curl_easy_setopt(h, opt, value) == CURLE_OK;
    };
    set(CURLOPT_URL, a.url.text.c_str());
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);  // followed here, with our own rules and limit
    set(CURLOPT_PROXY, "");           // never a proxy from the environment
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, a.budget.count())));
    // Enables decoding of gzip (and its alias x-gzip); the request line itself comes from the
    // header list, which takes precedence over libcurl's own.
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, &hop);
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, &hop);
    set(CURLOPT_HTTPHEADER, header_list);
    if (a.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (a.method != "GET" || a.body) {
        set(CURLOPT_CUSTOMREQUEST, a.method.c_str());
    }
    if (a.body && a.method != "HEAD") {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(a.body->size()));
        set(CURLOPT_POSTFIELDS, a.body->data());
    }
    return ok;
}

List header_list(const Attempt& a) {
    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) {
        if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
    };
    add("accept-encoding: gzip");
    if (a.body) add("Expect:");  // no 100-continue round trip
    for (const auto& [name, value] : a.headers) add(name + ": " + value);
    return List(list);
}

}  // namespace

Expected<HttpResponse> http_exchange(const HttpRequest& request) {
    using Result = Expected<HttpResponse>;
    const auto deadline = Clock::now() + request.timeout;

    auto first = first_hop(request.url, request.method, request.body, request.headers);
    if (!first) return Result::failure(first.error());
    HopRequest req = std::move(*first);

    curl_ready();
    Easy easy(curl_easy_init());
    if (!easy) return Result::failure(client_text(req.url.shown, "Network Error", "out of memory"));

    for (int redirects = 0;; ++redirects) {
        const Url& url = req.url;
        auto budget =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        Attempt attempt{url, req.method, req.body, req.headers, budget};
        Hop hop;
        hop.easy = easy.get();
        char errbuf[CURL_ERROR_SIZE] = {0};
        List list = header_list(attempt);
        if (!configure(easy.get(), attempt, hop, list.get(), errbuf))
            return Result::failure(
                client_text(url.shown, "Network Error", "cannot set up the request"));
        CURLcode rc = curl_easy_perform(easy.get());

        switch (hop.stop) {
            case Stop::too_big:
                return Result::failure(kTooBigText);
            case Stop::bad_status:
                return Result::failure(
                    client_text(url.shown, "Bad Status", "malformed status line"));
            case Stop::too_many_headers:
                return Result::failure(
                    client_text(url.shown, "Bad Header", "more than 100 header lines"));
            case Stop::redirect: {
                auto followed =
                    follow_redirect(req, redirects, hop.head.status(), *hop.head.find("location"));
                if (!followed) return Result::failure(followed.error());
                continue;
            }
            case Stop::none:
                break;
        }
        if (rc != CURLE_OK) {
            TransferFailure f;
            f.code = rc;
            f.message = errbuf;
            curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &f.os_errno);
            curl_off_t pretransfer = 0;
            curl_easy_getinfo(easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
            f.connected = pretransfer > 0;
            f.head_started = hop.head.started();
            f.head_complete = hop.head.complete();
            return Result::failure(failure_text(url.shown, f));
        }
        HttpResponse response;
        response.status = hop.head.status();
        response.headers = hop.head.headers();
        response.body = utf8_lossy(std::move(hop.body));
        return response;
    }
}

}  // namespace bolk::net
