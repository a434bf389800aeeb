// The curl client: every hop of every exchange runs on one I/O thread driving libcurl's multi
// interface, so a thousand relays waiting on the core cost a thousand sockets, not a thousand
// threads.
#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "net/curl/curl_global.h"
#include "net/curl/failure_text.h"
#include "net/exchange_rules.h"
#include "net/hop.h"
#include "net/test_overrides.h"
#include "net/url.h"

namespace bolk::net {
namespace {

constexpr int IDLE_WAIT_MS = 60 * 60 * 1000;

using Clock = std::chrono::steady_clock;

struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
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

// One hop in flight: its easy handle, what its callbacks gather, and whom to tell.
struct Transfer {
    const HopRequest* request = nullptr;
    Clock::time_point deadline;
    HopDone done;
    Hop hop;
    List headers;
    List resolve;
    char errbuf[CURL_ERROR_SIZE] = {0};
    ~Transfer() {
        if (hop.easy) curl_easy_cleanup(hop.easy);
    }
};

std::mutex overrides_mu;
TestOverrides overrides;

List header_list(const HopRequest& r) {
    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) {
        if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
    };
    add("accept-encoding: gzip");
    if (r.body) add("Expect:");  // no 100-continue round trip
    for (const auto& [name, value] : r.headers) add(name + ": " + value);
    return List(list);
}

// Sets every option of one hop.
bool configure(Transfer& t) {
    const HopRequest& a = *t.request;
    CURL* h = t.hop.easy;
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) {
        ok = ok && curl_easy_setopt(h, opt, value) == CURLE_OK;
    };
    const auto budget =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - Clock::now());
    set(CURLOPT_URL, a.url.text.c_str());
    set(CURLOPT_ERRORBUFFER, t.errbuf);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);  // followed by the exchange, with our own rules and limit
    set(CURLOPT_PROXY, "");           // never a proxy from the environment
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, budget.count())));
    // Enables decoding of gzip (and its alias x-gzip); the request line itself comes from the
    // header list, which takes precedence over libcurl's own.
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, &t.hop);
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, &t.hop);
    set(CURLOPT_HTTPHEADER, t.headers.get());
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    if (a.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (a.method != "GET" || a.body) {
        set(CURLOPT_CUSTOMREQUEST, a.method.c_str());
    }
    if (a.body && a.method != "HEAD") {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(a.body->size()));
        set(CURLOPT_POSTFIELDS, a.body->data());
    }
    std::lock_guard lk(overrides_mu);
    if (!overrides.ca_file.empty()) set(CURLOPT_CAINFO, overrides.ca_file.c_str());
    if (!overrides.resolve.empty()) {
        curl_slist* list = nullptr;
        for (const auto& r : overrides.resolve)
            if (curl_slist* next = curl_slist_append(list, r.c_str())) list = next;
        t.resolve.reset(list);
        set(CURLOPT_RESOLVE, list);
    }
    return ok;
}

// What a finished transfer came to.
HopResult outcome(Transfer& t, CURLcode rc) {
    HopResult r;
    const Url& url = t.request->url;
    Hop& hop = t.hop;
    switch (hop.stop) {
        case Stop::too_big:
            r.failure = kTooBigText;
            return r;
        case Stop::bad_status:
            r.failure = client_text(url.shown, "Bad Status", "malformed status line");
            return r;
        case Stop::too_many_headers:
            r.failure = client_text(url.shown, "Bad Header", "more than 100 header lines");
            return r;
        case Stop::redirect:
            r.redirect_to = *hop.head.find("location");
            r.redirect_status = hop.head.status();
            return r;
        case Stop::none:
            break;
    }
    if (rc != CURLE_OK) {
        TransferFailure f;
        f.code = rc;
        f.message = t.errbuf;
        curl_easy_getinfo(hop.easy, CURLINFO_OS_ERRNO, &f.os_errno);
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(hop.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        f.connected = pretransfer > 0;
        f.head_started = hop.head.started();
        f.head_complete = hop.head.complete();
        r.failure = failure_text(url.shown, f);
        return r;
    }
    r.response.status = hop.head.status();
    r.response.headers = hop.head.headers();
    r.response.body = utf8_lossy(std::move(hop.body));
    return r;
}

// The I/O thread and its multi handle. Hops are handed over through a queue and a wake-up; the
// thread alone touches the multi handle and the easy handles in it. It lives as long as the
// process: exchanges may still be in flight when the program exits.
class Loop {
  public:
    Loop() {
        curl_ready();
        multi_ = curl_multi_init();
        std::thread([this] { run(); }).detach();
    }

    void submit(std::unique_ptr<Transfer> t) {
        {
            std::lock_guard lk(mu_);
            incoming_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

  private:
    void add_incoming() {
        std::deque<std::unique_ptr<Transfer>> batch;
        {
            std::lock_guard lk(mu_);
            batch.swap(incoming_);
        }
        for (auto& t : batch) {
            t->hop.easy = curl_easy_init();
            t->headers = header_list(*t->request);
            const Url& url = t->request->url;
            if (!t->hop.easy) {
                complete(std::move(t), client_text(url.shown, "Network Error", "out of memory"));
            } else if (!configure(*t) || curl_multi_add_handle(multi_, t->hop.easy) != CURLM_OK) {
                complete(std::move(t),
                         client_text(url.shown, "Network Error", "cannot set up the request"));
            } else {
                t.release();  // owned by the multi handle until its message comes
            }
        }
    }

    static void complete(std::unique_ptr<Transfer> t, std::string failure) {
        HopResult r;
        r.failure = std::move(failure);
        HopDone done = std::move(t->done);
        t.reset();
        tell(done, std::move(r));
    }

    // Whatever a caller's completion throws stays with that exchange: the thread serves all.
    static void tell(const HopDone& done, HopResult r) {
        try {
            done(std::move(r));
        } catch (...) {
        }
    }

    void finish_done() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            void* priv = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
            std::unique_ptr<Transfer> t(static_cast<Transfer*>(priv));
            const CURLcode rc = msg->data.result;
            curl_multi_remove_handle(multi_, t->hop.easy);
            HopResult r = outcome(*t, rc);
            HopDone done = std::move(t->done);
            t.reset();  // the socket is closed before the next hop or answer goes on
            tell(done, std::move(r));
        }
    }

    void run() {
        for (;;) {
            add_incoming();
            int running = 0;
            curl_multi_perform(multi_, &running);
            finish_done();
            // A done callback may have queued the next hop of its exchange.
            bool more;
            {
                std::lock_guard lk(mu_);
                more = !incoming_.empty();
            }
            // New work arrives with a wake-up and curl shortens the wait to its own next
            // deadline, so an idle loop may sleep long: a one-second tick would wake the
            // program 86,400 times a day for nothing.
            if (!more) curl_multi_poll(multi_, nullptr, 0, IDLE_WAIT_MS, nullptr);
        }
    }

    CURLM* multi_ = nullptr;
    std::mutex mu_;
    std::deque<std::unique_ptr<Transfer>> incoming_;
};

Loop& loop() {
    static Loop* l = new Loop();
    return *l;
}

}  // namespace

void set_test_overrides(TestOverrides o) {
    std::lock_guard lk(overrides_mu);
    overrides = std::move(o);
}

void start_hop(const HopRequest& hop, Clock::time_point deadline, HopDone done) {
    auto t = std::make_unique<Transfer>();
    t->request = &hop;
    t->deadline = deadline;
    t->done = std::move(done);
    loop().submit(std::move(t));
}

}  // namespace bolk::net
