/*
 * Serves the core's control API over HTTP. handle records the request, waits the configured delay
 * and normalizes the target. It then answers CORS preflights itself and sends everything else to
 * route, which checks the secret and dispatches to proxies or connections; these read and change
 * the shared Outbounds. Each response gets Vary: Origin, plus an allow-all origin when the request
 * sent one, ahead of its own headers. Error bodies are JSON objects with a message field, and
 * unknown paths get a plain-text 404 page. Recording is serialized by a mutex because each
 * connection is served on its own thread.
 */
#include "control_api.h"

#include <fstream>
#include <thread>

#include "json_syntax.h"

namespace standin {

namespace {

// JSON answers end with a newline, while sniffed_response bodies do not.
HttpResponse json_response(int status, const Json& value) {
    HttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = go_json(value) + "\n";
    return r;
}

// Every API error has the same shape, a single message member, for example
// {"message":"Unauthorized"}.
HttpResponse error_response(int status, const std::string& message) {
    return json_response(status, Json{{"message", message}});
}

// A document written without a content type: the core's server names it by sniffing.
HttpResponse sniffed_response(const Json& value) {
    // The status is left at the response's default.
    HttpResponse r;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = go_json(value);
    return r;
}

HttpResponse not_found_page() {
    HttpResponse r;
    r.status = 404;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                 {"X-Content-Type-Options", "nosniff"}};
    r.body = "404 page not found\n";
    return r;
}

// Only the Allow header is set, so the body is empty and the serializer writes Content-Length 0.
HttpResponse method_not_allowed(const std::string& allow) {
    HttpResponse r;
    r.status = 405;
    r.headers = {{"Allow", allow}};
    return r;
}

HttpResponse bad_request_line() {
    HttpResponse r;
    r.status = 400;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = "400 Bad Request";
    // Setting close makes the connection send Connection: close and stop after this answer.
    r.close = true;
    return r;
}

// The first value of a query parameter; pairs that do not decode are skipped.
std::string query_value(const std::string& raw_query, std::string_view key) {
    // Example: for "a=1&token=x%20y&token=z" and key "token" the pairs a=1 and token=x%20y are
    // visited in order, and "x y" is returned at the first match. An empty query yields one empty
    // pair, which is skipped, and the result is "".
    std::size_t pos = 0;
    while (pos <= raw_query.size()) {
        std::size_t end = raw_query.find('&', pos);
        if (end == std::string::npos) end = raw_query.size();
        std::string pair = raw_query.substr(pos, end - pos);
        pos = end + 1;
        // Pairs that contain a semicolon are skipped whole, like pairs that fail to unescape.
        if (pair.empty() || pair.find(';') != std::string::npos) continue;
        std::size_t eq = pair.find('=');
        auto k = query_unescape(pair.substr(0, eq));
        // A key with no '=' has an empty value, so "token" alone matches with "".
        auto v = query_unescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
        if (!k || !v) continue;
        if (*k == key) return *v;
    }
    return "";
}

// strconv.ParseInt(text, 10, 16)
bool parse_int16(const std::string& text, int& value) {
    std::size_t i = 0;
    bool negative = false;
    // A lone sign leaves nothing to parse and fails at the next check.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    long v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
        // Stopping at 32768 keeps v from overflowing on long digit strings; 32768 survives the
        // loop only so that "-32768" can pass.
        if (v > 32768) return false;
    }
    if (negative) v = -v;
    // Example: "32768" fails here, "-32768" gives -32768, and "007" gives 7 because leading zeros
    // are accepted. An empty string fails above, which is why a delay request without a timeout
    // gets 400.
    if (v > 32767 || v < -32768) return false;
    value = int(v);
    return true;
}

void sleep_ms(long ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

ControlApi::ControlApi(Outbounds& outbounds, ControlApiOptions options)
    : outbounds_(outbounds),
      options_(std::move(options)),
      started_(std::chrono::steady_clock::now()) {}

void ControlApi::record(const HttpRequest& request) {
    // Without a record path nothing is written.
    if (options_.record_path.empty()) return;
    Json headers = Json::object();
    // Header names are lowercased, and a repeated header keeps only its last value.
    for (const auto& [k, v] : request.headers) headers[lower_ascii(k)] = v;
    Json line = {{"method", request.method},
                 {"path", request.target},
                 {"headers", headers},
                 {"body", request.body}};
    // The lock covers opening and appending, so lines from concurrent requests never interleave.
    // The file is reopened for each request.
    std::lock_guard lk(record_mu_);
    std::ofstream out(options_.record_path, std::ios::app | std::ios::binary);
    // The replace error handler keeps invalid UTF-8 in a body from throwing while the line is
    // serialized.
    out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

HttpResponse ControlApi::handle(const HttpRequest& request) {
    // Recording and the delay come before any parsing, so malformed requests and preflights are
    // also recorded and slowed.
    record(request);
    sleep_ms(options_.slow_ms);

    // The request target: origin form, or absolute form whose authority is dropped.
    std::string target = request.target;
    for (const char* scheme : {"http://", "https://"}) {
        if (target.rfind(scheme, 0) == 0) {
            std::size_t slash = target.find('/', std::string_view(scheme).size());
            target = slash == std::string::npos ? "/" : target.substr(slash);
        }
    }
    // Anything else, such as "*" or a bare authority, gets the plain 400 page and closes the
    // connection.
    if (target.empty() || target[0] != '/') return bad_request_line();
    std::size_t q = target.find('?');
    std::string raw_path = target.substr(0, q);
    std::string raw_query = q == std::string::npos ? "" : target.substr(q + 1);
    // A path with a bad escape is rejected as a bad request line rather than with a 404.
    auto path = path_unescape(raw_path);
    if (!path) return bad_request_line();
    // The router matches on the escaped form only when that form is not the canonical one.
    std::string route_path = escape_path(*path) == raw_path ? *path : raw_path;

    Headers cors = {{"Vary", "Origin"}};
    std::string origin = request.header("Origin");
    // A preflight is answered before routing and authorization, so it needs no secret and succeeds
    // for any path.
    if (request.method == "OPTIONS" && !origin.empty() &&
        request.has_header("Access-Control-Request-Method")) {
        HttpResponse r;
        r.status = 204;
        r.headers = {
            {"Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"},
            {"Access-Control-Allow-Origin", "*"},
            {"Access-Control-Allow-Methods", request.header("Access-Control-Request-Method")},
            {"Access-Control-Max-Age", "300"}};
        std::string wanted = request.header("Access-Control-Request-Headers");
        if (!wanted.empty()) r.headers.emplace_back("Access-Control-Allow-Headers", wanted);
        return r;
    }
    if (!origin.empty()) cors.emplace_back("Access-Control-Allow-Origin", "*");

    HttpResponse r = route(request, route_path, raw_query);
    // The CORS headers go in front of the route's own headers, so Vary comes first on the wire.
    r.headers.insert(r.headers.begin(), cors.begin(), cors.end());
    return r;
}

bool ControlApi::authorized(const HttpRequest& request, const std::string& raw_query) const {
    // With no secret configured, every request is authorized.
    if (options_.secret.empty()) return true;
    // Browsers cannot set headers on a WebSocket, so the token may come in the query.
    if (request.header("Upgrade") == "websocket" && !query_value(raw_query, "token").empty())
        return query_value(raw_query, "token") == options_.secret;
    std::string header = request.header("Authorization");
    std::size_t space = header.find(' ');
    if (space == std::string::npos) return false;
    // The scheme must be exactly "Bearer", and everything after the first space must equal the
    // secret. For example, "Bearer  s" with two spaces compares " s" and fails.
    return header.substr(0, space) == "Bearer" && header.substr(space + 1) == options_.secret;
}

HttpResponse ControlApi::route(const HttpRequest& request, const std::string& path,
                               const std::string& raw_query) {
    if (path == "/" || path == "/version") {
        // The method is checked before the secret, so a POST without a token gets 405 rather than
        // 401.
        if (request.method != "GET") return method_not_allowed("GET");
        if (!authorized(request, raw_query)) return error_response(401, "Unauthorized");
        if (path == "/") return json_response(200, Json{{"hello", "clash"}});
        // Built as a map, so the keys come out sorted.
        return json_response(
            200, Json{{"meta", true}, {"premium", true}, {"version", "sing-box 1.11.15"}});
    }
    // A mount matches only at a segment boundary: "/proxies" and "/proxies/x" match, but
    // "/proxiesx" does not and falls through to 404.
    static const char* mounts[] = {
        "/proxies",         "/connections", "/configs", "/rules", "/providers/proxies",
        "/providers/rules", "/script",      "/profile", "/cache", "/dns",
        "/group",           "/logs",        "/traffic", "/memory"};
    for (std::string_view mount : mounts) {
        if (path.rfind(mount, 0) != 0) continue;
        std::string sub = path.substr(mount.size());
        if (!sub.empty() && sub[0] != '/') continue;
        // Every mount needs the secret, so an unauthorized request for /rules gets 401 and an
        // authorized one gets the 404 page.
        if (!authorized(request, raw_query)) return error_response(401, "Unauthorized");
        if (mount == "/proxies") return proxies(request, sub, raw_query);
        if (mount == "/connections") return connections(request, sub);
        return not_found_page();
    }
    return not_found_page();
}

HttpResponse ControlApi::proxies(const HttpRequest& request, const std::string& sub,
                                 const std::string& raw_query) {
    if (sub.empty() || sub == "/") {
        if (request.method != "GET") return method_not_allowed("GET");
        return sniffed_response(outbounds_.all_info(options_.default_outbound));
    }
    // Example: sub "/auto/delay" gives slash 5, raw_name "auto" and tail "/delay". For "/auto" the
    // tail is empty.
    std::size_t slash = sub.find('/', 1);
    std::string raw_name =
        sub.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string tail = slash == std::string::npos ? "" : sub.substr(slash);
    // The name is unescaped again because the router may have kept the raw form. A name that does
    // not decode is looked up as the empty string.
    std::string name = path_unescape(raw_name).value_or("");
    // The name is checked before the method, so any method on an unknown name gets 404.
    if (!outbounds_.exists(name)) return error_response(404, "Resource not found");
    if (tail.empty() || tail == "/") {
        if (request.method == "GET") return sniffed_response(outbounds_.info(name));
        if (request.method == "PUT") return update_proxy(request, name);
        return method_not_allowed("GET, PUT");
    }
    if (tail == "/delay") {
        if (request.method != "GET") return method_not_allowed("GET");
        return delay(name, raw_query);
    }
    return not_found_page();
}

HttpResponse ControlApi::update_proxy(const HttpRequest& request, const std::string& name) {
    // Only the first JSON value in the body is parsed. When that value is not syntactically valid,
    // the request fails before any selection.
    JsonSyntax syntax = read_first_value(request.body);
    if (!syntax.ok) return error_response(400, "Body invalid");
    // Parsing without exceptions gives a discarded value on failure, which is neither an object
    // nor null and is rejected below.
    Json body = Json::parse(valid_utf8(syntax.value_text), nullptr, false);
    std::string member;
    if (body.is_object()) {
        for (auto it = body.begin(); it != body.end(); ++it) {
            // Keys match "name" case-insensitively and the last string match wins. A null value is
            // ignored, and a body of JSON null selects with an empty member.
            if (!iequals(it.key(), "name")) continue;
            if (it->is_string())
                member = it->get<std::string>();
            else if (!it->is_null())
                return error_response(400, "Body invalid");
        }
    } else if (!body.is_null()) {
        return error_response(400, "Body invalid");
    }
    // Every select result maps to an answer; only Done reaches the empty 204.
    switch (outbounds_.select(name, member)) {
        case Outbounds::SelectResult::NotSelector:
            return error_response(400, "Must be a Selector");
        case Outbounds::SelectResult::NotMember:
            return error_response(400, "Selector update error: not found");
        case Outbounds::SelectResult::Done:
            break;
    }
    HttpResponse r;
    r.status = 204;
    return r;
}

HttpResponse ControlApi::delay(const std::string& name, const std::string& raw_query) {
    std::string url = query_value(raw_query, "url");
    if (url.rfind("http://", 0) == 0) url = "";  // replaced by the core's own https test page
    int timeout = 0;
    // A missing, non-numeric or out-of-16-bit-range timeout is answered as an invalid body.
    if (!parse_int16(query_value(raw_query, "timeout"), timeout))
        return error_response(400, "Body invalid");

    // A test of the automatic group itself is its first test when it has not had one.
    outbounds_.urltest_check(name);
    Outbounds::Route r = outbounds_.route(name);
    // Every failure after the route is known clears the stored delay history of the real tag
    // before answering.
    auto give_up = [&](int status, const std::string& message) {
        outbounds_.delete_history(r.real_tag);
        return error_response(status, message);
    };
    // A zero or negative timeout fails as a timeout before the URL's scheme is looked at.
    if (timeout <= 0) return give_up(504, "Timeout");
    if (!url.empty() && url.rfind("https://", 0) != 0)
        return give_up(503, "An error occurred in the delay test");

    // An unreachable route is not probed and counts as a failure.
    Probe p = r.reachable ? probe_server(r.leaf, r.leaf_type) : Probe{ProbeKind::Fail, 0};
    // Example: with timeout 100, a probe delay of 120 or 100 sleeps 100 ms and answers 504, while
    // 99 sleeps 99 ms, stores 99 and answers {"delay":99}.
    if (p.kind == ProbeKind::Timeout || (p.kind == ProbeKind::Delay && p.delay_ms >= timeout)) {
        sleep_ms(timeout);
        return give_up(504, "Timeout");
    }
    if (p.kind == ProbeKind::Fail) {
        // A failure answers after at most 10 ms, or after the timeout when that is shorter.
        sleep_ms(std::min(10, timeout));
        return give_up(503, "An error occurred in the delay test");
    }
    sleep_ms(p.delay_ms);
    outbounds_.store_history(r.real_tag, p.delay_ms);
    return json_response(200, Json{{"delay", p.delay_ms}});
}

HttpResponse ControlApi::connections(const HttpRequest& request, const std::string& sub) {
    if (sub.empty() || sub == "/") {
        if (request.method == "GET") {
            // Traffic keeps growing while the core runs, about 53 KB/s down and 7 KB/s up.
            long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started_)
                               .count();
            long long memory = 25165824 + (ms / 1000 % 64) * 4096;
            return json_response(200, Json{{"connections", Json::array()},
                                           {"downloadTotal", ms * 53},
                                           {"memory", memory},
                                           {"uploadTotal", ms * 7}});
        }
        // Closing all connections has nothing to close, so it simply answers 204.
        if (request.method == "DELETE") {
            HttpResponse r;
            r.status = 204;
            return r;
        }
        return method_not_allowed("GET, DELETE");
    }
    // A single segment such as "/abc" names one connection and allows only DELETE; deeper paths
    // get the 404 page.
    if (sub.find('/', 1) == std::string::npos) {
        if (request.method != "DELETE") return method_not_allowed("DELETE");
        HttpResponse r;
        r.status = 204;
        return r;
    }
    return not_found_page();
}

}  // namespace standin
