// The HTTP exchange on Windows, on the system's WinHTTP. WinHTTP connects, speaks TLS (checking
// the server against the system's root certificates) and parses the response; the rules of the
// exchange are ours, as on Linux: no proxy, redirects followed here (at most four in a row),
// gzip undone here so that the size cap counts decoded bytes, the response head judged by
// ResponseHead, and one overall time limit. WinHTTP's calls block, so hops run on a pool of their
// own with as many threads as relays may be in flight to the core (64): enough that the page's
// delay test never waits on a thread, and never one per request.
#include <windows.h>
// after windows.h
#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "base/utf8.h"
#include "net/chars.h"
#include "net/client_text.h"
#include "net/exchange_rules.h"
#include "net/hop.h"
#include "net/http_exchange.h"
#include "net/test_overrides.h"
#include "net/url.h"
#include "net/winhttp/url_parts.h"
#include "platform/windows/win_text.h"
#include "runtime/pool.h"

namespace bolk::net {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one WinHTTP handle and closes it when destroyed; it cannot be copied, so each handle is
// closed once. In run_hop the connection is declared before the request, so the request handle is
// closed first.
class Internet {
  public:
    explicit Internet(HINTERNET h = nullptr) : h_(h) {}
    ~Internet() {
        if (h_) ::WinHttpCloseHandle(h_);
    }
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
    HINTERNET get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

  private:
    HINTERNET h_;
};

// WinHTTP's own message for its error codes (the system's for the others), and the code.
std::string winhttp_text(DWORD code) {
    wchar_t* buf = nullptr;
    // Looks in winhttp.dll's message table first and then in the system's; with
    // FORMAT_MESSAGE_ALLOCATE_BUFFER the text is allocated by the call and freed below with
    // LocalFree, and n is its length in wide characters.
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                   FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                               ::GetModuleHandleW(L"winhttp.dll"), code, 0,
                               reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // When no message is found, buf stays null and n is zero, so text is empty and the fallback
    // table below is used.
    std::wstring text(buf ? buf : L"", n);
    if (buf) ::LocalFree(buf);
    // System messages end in a line break, which would otherwise sit between the message and the "
    // (os error N)" suffix.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    if (!text.empty()) return narrow(text) + " (os error " + std::to_string(code) + ")";
    // Not every system carries WinHTTP's messages.
    const char* known = nullptr;
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT:
            known = "The operation timed out";
            break;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            known = "The server name or address could not be resolved";
            break;
        case ERROR_WINHTTP_CANNOT_CONNECT:
            known = "A connection with the server could not be established";
            break;
        case ERROR_WINHTTP_CONNECTION_ERROR:
            known = "The connection with the server was terminated abnormally";
            break;
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            known = "The server response could not be parsed";
            break;
        case ERROR_WINHTTP_SECURE_FAILURE:
            known = "A security error occurred";
            break;
        case ERROR_WINHTTP_SECURE_INVALID_CA:
            known = "The certificate was issued by an authority that is not trusted";
            break;
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            known = "The certificate's name does not match the server's";
            break;
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            known = "The certificate has expired or is not yet valid";
            break;
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
            known = "The certificate is invalid";
            break;
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
            known = "The certificate has been revoked";
            break;
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            known = "The secure channel could not be established";
            break;
        case ERROR_WINHTTP_INVALID_URL:
            known = "The URL is invalid";
            break;
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            known = "The URL scheme could not be recognized";
            break;
        default:
            // Codes outside this table are worded by the shared error text function.
            return ::bolk::os_error_text(code);
    }
    return std::string(known) + " (os error " + std::to_string(code) + ")";
}

// Decides which failures before the head are reported as TLS errors. It lists three codes that the
// fallback table in winhttp_text has no wording for: revocation check failed, wrong certificate
// usage and client certificate needed.
bool is_tls_failure(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
            return true;
        default:
            return false;
    }
}

// What WinHTTP reported about a certificate it refused (its secure-failure notification).
std::string certificate_problem(DWORD flags) {
    std::string s;
    // Joins the text of each flag that is set with "; ". For example, INVALID_CA together with
    // CERT_DATE_INVALID gives "certificate issuer is not trusted; certificate has expired or is
    // not yet valid". With no known flag set the result is empty.
    auto add = [&](DWORD flag, const char* text) {
        if (!(flags & flag)) return;
        if (!s.empty()) s += "; ";
        s += text;
    };
    add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "certificate issuer is not trusted");
    add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate does not name this server");
    add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
        "certificate has expired or is not yet valid");
    add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "certificate is invalid");
    add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate has been revoked");
    add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED,
        "certificate revocation could not be checked");
    add(WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "secure channel error");
    return s;
}

// Runs on WinHTTP's status notifications. For a secure failure it ORs the reported flags into the
// DWORD whose address run_hop stored as the request's context value, so they are still there after
// the failing call returns. Other notifications and a missing context or info are ignored.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context && info &&
        length >= sizeof(DWORD))
        *reinterpret_cast<DWORD*>(context) |= *static_cast<DWORD*>(info);
}

// WinHTTP's own time-out, or (from some implementations) the socket's.
bool is_timeout(DWORD code) {
    return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
}

// Turns each %XX with two hex digits into the byte it encodes and copies anything else unchanged.
// It is used on the URL's user and password before they go into Basic authorization.
std::string percent_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Standard base64 with "=" padding. Whole groups of three bytes become four characters, and a
// remainder of one or two bytes is padded: "a" gives "YQ==" and "ab" gives "YWI=".
std::string base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v =
            (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

// Inflates a gzip body as it arrives, refusing to grow past the cap.
class Gunzip {
  public:
    // In zlib, adding 16 to MAX_WBITS makes inflate expect a gzip header and trailer instead of a
    // zlib one. A failed start is recorded in ok_ and reported by the first feed.
    Gunzip() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
    ~Gunzip() {
        if (ok_) inflateEnd(&z_);
    }
    Gunzip(const Gunzip&) = delete;
    Gunzip& operator=(const Gunzip&) = delete;

    // Appends the decoded bytes of `data` to `out`; false with `error` set when it cannot.
    bool feed(const char* data, std::size_t size, std::string& out, std::string* error) {
        if (!ok_) return (*error = "gzip: cannot start the decoder", false);
        if (done_) return true;  // whatever follows the stream is ignored
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_.avail_in = static_cast<uInt>(size);
        // Output is taken in 64 KiB pieces, so the size cap is checked before each piece is
        // appended, never after a large allocation.
        char buf[65536];
        while (z_.avail_in > 0 && !done_) {
            z_.next_out = reinterpret_cast<Bytef*>(buf);
            z_.avail_out = sizeof buf;
            int rc = inflate(&z_, Z_NO_FLUSH);
            // Z_BUF_ERROR only means no progress was possible with the given buffers, so it is not
            // treated as corrupt data.
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                *error = std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data");
                return false;
            }
            std::size_t got = sizeof buf - z_.avail_out;
            // out never exceeds kMaxBodyBytes because every append is checked first, so the
            // subtraction cannot wrap around.
            if (got > kMaxBodyBytes - out.size()) return (*error = kTooBigText, false);
            out.append(buf, got);
            if (rc == Z_STREAM_END) done_ = true;
            // When inflate produced nothing and reported no progress, it needs more input; the
            // loop stops and waits for the next chunk.
            if (rc == Z_BUF_ERROR && got == 0) break;
        }
        return true;
    }
    bool finished() const { return done_; }

  private:
    z_stream z_{};
    bool ok_ = false;
    bool done_ = false;
};

// Milliseconds left until deadline, kept between 1 and INT_MAX. A deadline already 50 ms past
// gives 1 instead of -50 or 0, so a late step times out almost at once rather than waiting with no
// limit.
int ms_left(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // WinHTTP reads 0 as "no limit".
    return static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
}

// Each blocking step of WinHTTP gets what is left of the exchange's time; the wait for the
// response head has a limit of its own besides the one for each read.
void limit_to(HINTERNET request, Clock::time_point deadline) {
    int left = ms_left(deadline);
    // Connecting may take at most kConnectTimeout, and never longer than what is left. Resolving,
    // sending and receiving each get all that is left.
    int connect =
        std::min(left, static_cast<int>(std::chrono::milliseconds(kConnectTimeout).count()));
    ::WinHttpSetTimeouts(request, left, connect, left, left);
    // A separate option bounds the wait for the response head. It is set to the same remaining
    // time, so that wait cannot outlast the deadline either.
    DWORD head = static_cast<DWORD>(left);
    ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head, sizeof head);
}

std::string raw_head(HINTERNET request) {
    // The first call only asks for the size in bytes, which it writes into size. The buffer gets
    // one extra wide character for the terminator.
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                               WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                               WINHTTP_NO_HEADER_INDEX)) {
        return {};
    }
    // After a successful call, size holds the byte count without the terminator, so the resize
    // drops the trailing null.
    text.resize(size / sizeof(wchar_t));
    return narrow(text);
}

// Feeds the head line by line; WinHTTP has already dropped any interim head.
ResponseHead::Step read_head(const std::string& raw, ResponseHead& head) {
    std::size_t start = 0;
    ResponseHead::Step step = ResponseHead::Step::more;
    while (start < raw.size() && step == ResponseHead::Step::more) {
        std::size_t end = raw.find("\r\n", start);
        if (end == std::string::npos) end = raw.size();
        step = head.feed(std::string_view(raw).substr(start, end - start));
        // The next line starts after the CRLF. When the last line had no CRLF, start passes
        // raw.size() and the loop ends.
        start = end + 2;
    }
    // If the text ran out while the head still wanted more, an empty line is fed, as the blank
    // line that ends a head would be.
    if (step == ResponseHead::Step::more) step = head.feed("");
    return step;
}

// A hop result that carries only a failure text, with no response and no redirect.
HopResult fail(std::string text) {
    HopResult r;
    r.failure = std::move(text);
    return r;
}

// The failure of a hop before its response head was complete.
std::string before_head(const Url& url, DWORD code, bool sent, DWORD tls_flags) {
    // The code is checked against name resolution, then connection, TLS, timeout and malformed
    // response, in that order. Anything else becomes a network error with WinHTTP's own text.
    if (code == ERROR_WINHTTP_NAME_NOT_RESOLVED)
        return client_text(url.shown, "Dns Failed", winhttp_text(code));
    if (code == ERROR_WINHTTP_CANNOT_CONNECT)
        return client_text(url.shown, "Connection Failed", "Connect error", winhttp_text(code));
    if (is_tls_failure(code)) {
        std::string problem = certificate_problem(tls_flags);
        return client_text(
            url.shown, "Connection Failed", "TLS error",
            problem.empty() ? winhttp_text(code) : problem + ": " + winhttp_text(code));
    }
    // sent tells which step timed out: a timeout before the request went out is a connect error,
    // and one while waiting for the head is a read timeout.
    if (is_timeout(code)) {
        if (!sent)
            return client_text(url.shown, "Connection Failed", "Connect error", winhttp_text(code));
        return client_text(url.shown, "Network Error", kReadTimeoutText);
    }
    if (code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE ||
        code == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW || code == ERROR_WINHTTP_HEADER_COUNT_EXCEEDED)
        return client_text(
            url.shown, code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE ? "Bad Status" : "Bad Header",
            winhttp_text(code));
    return client_text(url.shown, "Network Error", winhttp_text(code));
}

HopResult run_hop(HINTERNET session, const HopRequest& hop, Clock::time_point deadline) {
    // The address is split again into the pieces WinHTTP takes one by one. The scheme selects TLS,
    // and the port is a decimal string that split_url has already checked.
    auto parts = split_url(hop.url.text);
    if (!parts) return fail(client_text(hop.url.shown, "Bad URL", parts.error()));
    std::wstring host = widen(parts->host);
    // WinHttpConnect takes an IPv6 address without its brackets, for example "[::1]" becomes
    // "::1".
    if (host.size() > 2 && host.front() == L'[') host = host.substr(1, host.size() - 2);

    Internet connection(::WinHttpConnect(session, host.c_str(),
                                         static_cast<INTERNET_PORT>(std::stoi(parts->port)), 0));
    if (!connection) return fail(before_head(hop.url, ::GetLastError(), false, 0));
    // Escaping is turned off for path and query, so the target is sent exactly as split_url
    // produced it.
    const DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                        (parts->scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
    Internet request(::WinHttpOpenRequest(connection.get(), widen(hop.method).c_str(),
                                          widen(parts->target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request) return fail(before_head(hop.url, ::GetLastError(), false, 0));

    // Redirects, cookies and sign-ins stay ours to decide; never the user's Windows credentials.
    DWORD disable =
        WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    // tls_flags lives on this stack frame for the whole request. on_status writes into it through
    // the context pointer, and before_head reads it when sending or receiving fails.
    DWORD tls_flags = 0;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&tls_flags);
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    ::WinHttpSetStatusCallback(request.get(), on_status, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);

    // These default header lines come first. Because the caller's lines follow and are added with
    // REPLACE, a caller's Accept or Accept-Encoding takes the place of the default.
    std::string lines = "Accept: */*\r\naccept-encoding: gzip\r\n";
    bool has_authorization = false;
    for (const auto& [name, value] : hop.headers)
        has_authorization |= header_name_is(name, "authorization");
    // Credentials written in the URL become Basic authorization only when the caller gave no
    // Authorization header of its own, whatever its case. For example, "user:pa%20ss" is decoded
    // to "user:pa ss" and then encoded.
    if (parts->has_user && !has_authorization) {
        lines += "Authorization: Basic " +
                 base64(percent_decode(parts->user) + ":" + percent_decode(parts->password)) +
                 "\r\n";
    }
    for (const auto& [name, value] : hop.headers) lines += name + ": " + value + "\r\n";
    std::wstring wide_lines = widen(lines);
    ::WinHttpAddRequestHeaders(request.get(), wide_lines.c_str(),
                               static_cast<DWORD>(wide_lines.size()),
                               WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);

    // The limits are set again before each blocking call, because every call must fit within what
    // is left of the one overall deadline.
    limit_to(request.get(), deadline);
    const bool with_body = hop.body.has_value();
    void* data = with_body ? const_cast<char*>(hop.body->data()) : WINHTTP_NO_REQUEST_DATA;
    const DWORD length = with_body ? static_cast<DWORD>(hop.body->size()) : 0;
    // The body is passed whole, with total length equal to this length, so WinHTTP sends it all in
    // this one call.
    if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, length, length,
                              0))
        return fail(before_head(hop.url, ::GetLastError(), false, tls_flags));
    limit_to(request.get(), deadline);
    if (!::WinHttpReceiveResponse(request.get(), nullptr))
        return fail(before_head(hop.url, ::GetLastError(), true, tls_flags));

    ResponseHead head;
    // Only a bad status line and too many header lines end the hop here; any other step goes on
    // with whatever the head holds.
    switch (read_head(raw_head(request.get()), head)) {
        case ResponseHead::Step::bad_status:
            return fail(client_text(hop.url.shown, "Bad Status", "malformed status line"));
        case ResponseHead::Step::too_many_headers:
            return fail(client_text(hop.url.shown, "Bad Header", "more than 100 header lines"));
        default:
            break;
    }
    HopResult result;
    // A redirect status without a Location header is not followed; it is read as an ordinary
    // response with its body.
    if (is_redirect(head.status()) && head.find("location")) {
        result.redirect_to = *head.find("location");
        result.redirect_status = head.status();
        return result;
    }

    // The body, decoded as it arrives.
    const std::string* encoding = head.find("content-encoding");
    // The encoding is compared with header_name_is, so "GZIP" also counts. Any other encoding
    // leaves the body as received.
    const bool gzip =
        encoding && (header_name_is(*encoding, "gzip") || header_name_is(*encoding, "x-gzip"));
    Gunzip gunzip;
    std::string body, error;
    // Counts bytes as they came off the wire, before gunzip, so it can be compared with
    // Content-Length.
    std::uint64_t raw_bytes = 0;
    std::vector<char> buf(256 * 1024);
    for (;;) {
        // The deadline is checked before each read, so a server that trickles data cannot stretch
        // the hop past its limit.
        if (Clock::now() >= deadline) return fail(kReadTimeoutText);
        limit_to(request.get(), deadline);
        DWORD got = 0;
        if (!::WinHttpReadData(request.get(), buf.data(), static_cast<DWORD>(buf.size()), &got)) {
            DWORD code = ::GetLastError();
            // A timeout while reading the body gives the same text as a timeout waiting for the
            // head; other errors carry WinHTTP's text.
            return fail(is_timeout(code) ? std::string(kReadTimeoutText) : winhttp_text(code));
        }
        // A read of zero bytes means the body is complete.
        if (got == 0) break;
        raw_bytes += got;
        if (gzip) {
            if (!gunzip.feed(buf.data(), got, body, &error)) return fail(error);
        } else {
            // Same cap as inside Gunzip, checked before the append, so the body never goes past
            // kMaxBodyBytes.
            if (got > kMaxBodyBytes - body.size()) return fail(kTooBigText);
            body.append(buf.data(), got);
        }
    }
    // A body cut short by the server is an error, never a partial answer.
    wchar_t length_text[32] = {0};
    // size is given in bytes, not characters, as WinHttpQueryHeaders expects. A value that does
    // not fit makes the query fail, and the length check is then skipped.
    DWORD size = sizeof length_text;
    if (::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH,
                              WINHTTP_HEADER_NAME_BY_INDEX, length_text, &size,
                              WINHTTP_NO_HEADER_INDEX)) {
        std::uint64_t announced = std::wcstoull(length_text, nullptr, 10);
        // Responses to HEAD, and 204 and 304 responses, carry no body whatever length they
        // announce, so a short count is not an error for them.
        if (raw_bytes < announced && hop.method != "HEAD" && head.status() != 204 &&
            head.status() != 304) {
            return fail("connection closed with " + std::to_string(announced - raw_bytes) +
                        " bytes of the body not received");
        }
    }
    // An empty gzip body is accepted, but one that ends before the gzip stream's end is not.
    if (gzip && raw_bytes > 0 && !gunzip.finished())
        return fail("gzip: the compressed body ends early");

    result.response.status = head.status();
    result.response.headers = head.headers();
    // The body is turned into valid UTF-8 by utf8_lossy whatever bytes the server sent.
    result.response.body = utf8_lossy(std::move(body));
    return result;
}

// One session per hop: no connection outlives it. No proxy of any kind, and no User-Agent unless
// the caller sets one.
HopResult run_hop(const HopRequest& hop, Clock::time_point deadline) {
    // A null user agent means WinHTTP sends no User-Agent header of its own. Redirects are also
    // refused for the whole session here, besides being disabled on the request.
    Internet session(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session)
        return fail(client_text(hop.url.shown, "Network Error", winhttp_text(::GetLastError())));
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    // The session is closed when this returns, after the connection and request handles inside
    // run_hop.
    return run_hop(session.get(), hop, deadline);
}

ThreadPool& hop_pool() {
    // Built once, on first use; a function-local static is set up safely even when several threads
    // call this first. It is never deleted.
    static ThreadPool* pool = new ThreadPool(64, 512 * 1024, std::chrono::seconds(10));
    return *pool;
}

}  // namespace

void set_test_overrides(TestOverrides) {}

void start_hop(const HopRequest& hop, Clock::time_point deadline, HopDone done) {
    // The callback is shared, so the queued task and the fallback below reach the same HopDone,
    // and only one of them calls it.
    auto shared_done = std::make_shared<HopDone>(std::move(done));
    std::string err;
    // The task holds hop by reference, so the caller's HopRequest must stay alive until done has
    // been called.
    const bool queued = hop_pool().submit(
        [&hop, deadline, shared_done] { (*shared_done)(run_hop(hop, deadline)); }, &err);
    // Only when the pool has no thread at all and the system gives none: answered at once.
    if (!queued) (*shared_done)(fail(client_text(hop.url.shown, "Network Error", err)));
}

}  // namespace bolk::net
