/*
 * Serves HTTP/1.x from a listening socket. serve starts a detached accept thread, and each
 * accepted socket gets its own detached thread running a Connection. A Connection reads requests
 * from one buffer that keeps leftover bytes, so several requests sent together are parsed in turn.
 * Each request is passed to the handler and the answer is written back, and the loop continues
 * until the peer closes, a request asks to close, or a malformed request is answered with its
 * status. serialize_response adds the Date and Content-Length headers to every answer. stop sets a
 * flag and stops the listener, which ends the accept loop.
 */
#include "http_server.h"

#include <system_error>
#include <thread>

#include "text.h"

namespace standin {

namespace {

// The header block may grow to 1 MiB before 431, and bodies to 16 MiB before 413.
constexpr std::size_t kMaxHead = 1 << 20;
constexpr std::size_t kMaxBody = 16 << 20;

const char* reason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Request Entity Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Unknown";
    }
}

std::string trim(std::string_view s) {
    std::size_t a = s.find_first_not_of(" \t");
    if (a == std::string_view::npos) return "";
    // Trailing carriage returns are trimmed too, while leading ones are kept.
    std::size_t b = s.find_last_not_of(" \t\r");
    return std::string(s.substr(a, b - a + 1));
}

class Connection {
  public:
    explicit Connection(sys::Socket s) : s_(s) {}
    // The socket is owned by the Connection and closed when it is destroyed, whichever way run
    // ends.
    ~Connection() { sys::close_socket(s_); }

    void run(const HttpHandler& handler) {
        for (;;) {
            HttpRequest req;
            int error = read_request(req);
            if (error < 0) return;  // the peer went away
            if (error > 0) {
                HttpResponse bad;
                bad.status = error;
                bad.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
                bad.body = std::to_string(error) + " " + reason(error);
                bad.close = true;
                send(bad);
                return;
            }
            HttpResponse resp = handler(req);
            std::string conn = lower_ascii(req.header("Connection"));
            // HTTP/1.0 closes unless it asks for keep-alive; any version closes on Connection:
            // close.
            if (conn == "close" || (req.version == "HTTP/1.0" && conn != "keep-alive"))
                resp.close = true;
            if (!send(resp) || resp.close) return;
        }
    }

  private:
    bool fill() {
        char tmp[16384];
        std::size_t n = sys::receive(s_, tmp, sizeof tmp);
        // A zero-byte receive is treated as the end of the stream.
        if (n == 0) return false;
        buf_.append(tmp, n);
        return true;
    }

    bool send(HttpResponse& resp) {
        if (resp.close) resp.headers.emplace_back("Connection", "close");
        return sys::send_all(s_, serialize_response(resp));
    }

    // 0 when a request was read, an HTTP status for a malformed one, -1 when the stream ended.
    int read_request(HttpRequest& req) {
        std::size_t end;
        for (;;) {
            while (buf_.rfind("\r\n", 0) == 0) buf_.erase(0, 2);
            end = buf_.find("\r\n\r\n");
            if (end != std::string::npos) break;
            // The size limit is checked only while no header terminator has been found.
            if (buf_.size() > kMaxHead) return 431;
            if (!fill()) return -1;
        }
        std::string head = buf_.substr(0, end);
        buf_.erase(0, end + 4);

        std::size_t line_end = head.find("\r\n");
        std::string line = head.substr(0, line_end);
        std::size_t sp1 = line.find(' ');
        // The request line is split at its first and last spaces, and the target must have no
        // control characters or spaces.
        std::size_t sp2 = line.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) return 400;
        req.method = line.substr(0, sp1);
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        req.version = line.substr(sp2 + 1);
        if (req.method.empty() || req.target.empty() || req.version.rfind("HTTP/1.", 0) != 0)
            return 400;
        for (unsigned char c : req.target)
            if (c <= 0x20 || c == 0x7f) return 400;

        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t next = head.find("\r\n", pos);
            if (next == std::string::npos) next = head.size();
            std::string_view h(head.data() + pos, next - pos);
            std::size_t colon = h.find(':');
            // A header line with no colon, or with an empty name, fails the request with 400.
            if (colon == std::string_view::npos || colon == 0) return 400;
            req.headers.emplace_back(std::string(h.substr(0, colon)), trim(h.substr(colon + 1)));
            pos = next + 2;
        }

        // Chunked encoding takes precedence, and Content-Length is then ignored.
        bool chunked = contains_ci(req.header("Transfer-Encoding"), "chunked");
        std::string length_text = req.header("Content-Length");
        std::size_t length = 0;
        if (!chunked && !length_text.empty()) {
            // Twelve digits at most keeps stoull in range, and kMaxBody then bounds the value.
            if (length_text.find_first_not_of("0123456789") != std::string::npos ||
                length_text.size() > 12)
                return 400;
            length = std::stoull(length_text);
            if (length > kMaxBody) return 413;
        }
        bool expects_body = chunked || length > 0;
        // 100 Continue is sent only when none of the body has arrived yet.
        if (expects_body && iequals(req.header("Expect"), "100-continue") && buf_.empty())
            sys::send_all(s_, "HTTP/1.1 100 Continue\r\n\r\n");
        if (chunked) return read_chunked(req.body);
        while (buf_.size() < length)
            if (!fill()) return -1;
        req.body = buf_.substr(0, length);
        buf_.erase(0, length);
        return 0;
    }

    int read_chunked(std::string& body) {
        for (;;) {
            std::size_t eol;
            while ((eol = buf_.find("\r\n")) == std::string::npos)
                if (!fill()) return -1;
            std::string size_text = buf_.substr(0, eol);
            buf_.erase(0, eol + 2);
            std::size_t semi = size_text.find(';');
            // Chunk extensions after ';' are dropped.
            if (semi != std::string::npos) size_text.resize(semi);
            size_text = trim(size_text);
            // At most eight hex digits keeps the size in range before the cumulative limit check.
            if (size_text.empty() || size_text.size() > 8 ||
                size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return 400;
            std::size_t size = std::stoul(size_text, nullptr, 16);
            if (body.size() + size > kMaxBody) return 413;
            if (size == 0) {
                // Trailers end with an empty line.
                for (;;) {
                    while ((eol = buf_.find("\r\n")) == std::string::npos)
                        if (!fill()) return -1;
                    bool empty = eol == 0;
                    buf_.erase(0, eol + 2);
                    if (empty) return 0;
                }
            }
            while (buf_.size() < size + 2)
                if (!fill()) return -1;
            body.append(buf_, 0, size);
            // The two bytes after each chunk's data are removed without being checked.
            buf_.erase(0, size + 2);
        }
    }

    sys::Socket s_;
    std::string buf_;
};

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return "";
}

bool HttpRequest::has_header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.first, name)) return true;
    return false;
}

std::string serialize_response(const HttpResponse& resp) {
    std::string out =
        "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    out += "Date: " + http_date(Clock::now()) + "\r\n";
    // Content-Length is left out for 204, 304 and 1xx statuses, and the body is left out for 204.
    if (resp.status != 204 && resp.status != 304 && resp.status >= 200)
        out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    out += "\r\n";
    if (resp.status != 204) out += resp.body;
    return out;
}

void HttpServer::serve(sys::Socket listener, HttpHandler handler) {
    listener_ = listener;
    handler_ = std::move(handler);
    std::thread([this] { accept_loop(); }).detach();
}

void HttpServer::accept_loop() {
    for (;;) {
        sys::Socket s = sys::accept_connection(listener_);
        // A failed accept ends the loop for good.
        if (s == sys::kNoSocket) return;
        if (stopping_) {
            sys::close_socket(s);
            return;
        }
        try {
            // The handler is copied into each thread, so connections do not touch the server's
            // members.
            std::thread([s, handler = handler_] { Connection(s).run(handler); }).detach();
        } catch (const std::system_error&) {
            // When a thread cannot be started the socket is closed and accepting continues.
            sys::close_socket(s);
        }
    }
}

void HttpServer::stop() {
    // Calling stop again, or before serve has set a listener, does nothing.
    if (listener_ == sys::kNoSocket || stopping_.exchange(true)) return;
    sys::stop_listener(listener_);
}

}  // namespace standin
