/*
 * Runs a core's start phases in a fixed order: it opens the cache, checks the default outbound,
 * then starts the outbounds, the rule sets, the inbounds, a delayed URL test and the control API.
 * Any phase's error goes through close(), so what was already started is undone before start()
 * returns the text. cancel() and close() share mu_, cv_ and cancelled_ with wait_cancellable(),
 * which ends a rule-set wait or the pending URL test early. Inbound listeners only accept and drop
 * connections on detached threads. close() runs once: it switches the system proxy off, then stops
 * the listeners and the API server.
 */
#include "service.h"

#include <chrono>
#include <thread>

namespace standin {

namespace {

bool unspecified(const std::string& ip) {
    return ip.empty() || ip == "0.0.0.0" || ip == "::" || ip == "[::]";
}

// Reads the text after the last colon, so "[::1]:2080" gives 2080; text without a colon gives 0,
// and std::stoi throws on a non-numeric tail.
int port_of(const std::string& bound) {
    std::size_t colon = bound.rfind(':');
    return colon == std::string::npos ? 0 : std::stoi(bound.substr(colon + 1));
}

std::string host_port(const std::string& ip, int port) {
    bool v6 = ip.find(':') != std::string::npos;
    return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

// Connections to an inbound are accepted and dropped at once: no traffic is proxied.
void drop_connections(sys::Socket listener) {
    // The thread keeps a copy of the handle and is detached; its loop ends only when
    // accept_connection returns kNoSocket.
    std::thread([listener] {
        for (;;) {
            sys::Socket s = sys::accept_connection(listener);
            if (s == sys::kNoSocket) return;
            sys::close_socket(s);
        }
    }).detach();
}

}  // namespace

// outbounds_ is built from config_ and cache_; both are declared before it in the class, so they
// are constructed first.
Service::Service(Config config, Logger& log, TestControls controls)
    : config_(std::move(config)),
      log_(log),
      controls_(std::move(controls)),
      outbounds_(config_.outbounds, cache_) {}

// close() returns at once when closed_ is set, so the destructor adds nothing after a failed start
// has already closed.
Service::~Service() {
    close();
}

void Service::cancel() {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    cv_.notify_all();
}

// Returns true only when the full ms elapsed uncancelled; the predicate returns at once if cancel
// came first and ignores spurious wakeups, and ms <= 0 does not wait.
bool Service::wait_cancellable(int ms) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return cancelled_; });
    return !cancelled_;
}

std::optional<std::string> Service::start() {
    // Every failing phase goes through this lambda, so partly started pieces are closed before the
    // error is returned.
    auto fail = [this](std::string error) -> std::optional<std::string> {
        close();
        return error;
    };
    cache_.open(config_.cache_file, config_.cache_path);
    // An empty route_final skips the check; the control API later falls back to the first outbound
    // or "direct".
    if (!config_.route_final.empty() && !outbounds_.exists(config_.route_final))
        return fail("default outbound not found: " + config_.route_final);
    if (auto e = outbounds_.start()) return fail(*e);
    if (auto e = start_rule_sets()) return fail(*e);
    for (const auto& in : config_.inbounds)
        if (auto e = start_inbound(in)) return fail(*e);
    // The automatic groups run their first test shortly after the start.
    std::thread([this, ms = controls_.urltest_ms] {
        // After close() sets cancelled_, the wait returns false and the check is skipped.
        if (wait_cancellable(ms)) outbounds_.urltest_check_all();
    }).detach();
    if (auto e = start_control_api()) return fail(*e);
    return std::nullopt;
}

std::optional<std::string> Service::start_rule_sets() {
    for (std::size_t i = 0; i < config_.rule_sets.size(); ++i) {
        const RuleSetConfig& rs = config_.rule_sets[i];
        // Only remote rule sets missing from the cache wait; a successful wait stores the tag, so
        // a later start skips it.
        if (rs.type != "remote" || cache_.has_rule_set(rs.tag)) continue;
        // i counts every configured rule set, remote or not, so the third entry reads "initialize
        // rule-set[2]: ".
        std::string head = "initialize rule-set[" + std::to_string(i) + "]: ";
        bool fails = controls_.rule_set == "fail";
        int ms = 100;
        // Empty controls keep 100 ms and "fail" also waits 100 ms before failing; other text goes
        // through atoi, so "250" waits 250 ms and non-numeric text gives 0, no wait.
        if (!fails && !controls_.rule_set.empty()) ms = std::atoi(controls_.rule_set.c_str());
        if (!wait_cancellable(ms)) return head + "context canceled";
        if (fails) return head + "Get " + go_quote(rs.url) + ": context deadline exceeded";
        cache_.store_rule_set(rs.tag);
    }
    return std::nullopt;
}

std::optional<std::string> Service::start_inbound(const InboundConfig& in) {
    // Type "mixed" with tag "in" gives "inbound/mixed[in]", used in logs, errors and close's
    // message.
    std::string name = "inbound/" + in.type + "[" + in.tag + "]";
    std::string head = "start " + name + ": ";
    if (in.type == "tun") {
        std::string denied;
        // No device is opened: "allow" only logs, "eacces" and "access-denied" give fixed texts,
        // and any other value, including the default "deny", takes the platform's text.
        if (controls_.tun == "allow") {
            log_.info(name,
                      "started at " + (in.interface_name.empty() ? "tun0" : in.interface_name));
            return std::nullopt;
        }
        if (controls_.tun == "eacces")
            denied = "permission denied";
        else if (controls_.tun == "access-denied")
            denied = "Access is denied.";
        else
            denied = sys::tun_denied_text();
        return head + "configure tun interface: " + denied;
    }
    // Other inbound types start nothing and succeed.
    if (in.type != "mixed" && in.type != "http" && in.type != "socks") return std::nullopt;

    std::string ip = in.listen.empty() ? "127.0.0.1" : in.listen;
    bool v6 = ip.find(':') != std::string::npos;
    sys::ListenOutcome l = sys::listen_tcp(ip, in.listen_port);
    if (l.socket == sys::kNoSocket)
        return head + "listen " + (v6 ? "tcp6 " : "tcp4 ") + host_port(ip, in.listen_port) + ": " +
               l.error;
    log_.info(name, "tcp server started at " + l.bound);
    // The listener is recorded before the proxy step, so close() stops it even when the proxy
    // setup fails.
    inbound_listeners_.push_back({name, l.socket});
    drop_connections(l.socket);

    if (in.set_system_proxy) {
        auto proxy = std::make_unique<SystemProxy>();
        std::string host = unspecified(in.listen) ? "127.0.0.1" : in.listen;
        // The port comes from the bound address rather than listen_port.
        if (auto e = proxy->init(host, port_of(l.bound)))
            return head + "initialize system proxy: " + *e;
        if (auto e = proxy->enable()) return head + "set system proxy: " + *e;
        // The proxy is stored only after enable() succeeds, so close() disables only a proxy that
        // was fully switched on.
        system_proxy_ = std::move(proxy);
        system_proxy_owner_ = name;
    }
    return std::nullopt;
}

std::optional<std::string> Service::start_control_api() {
    // The API starts only when it is switched on and an address is given.
    if (!config_.clash_api || config_.external_controller.empty()) return std::nullopt;
    const std::string& address = config_.external_controller;
    std::string head = "finish-start clash server: external controller listen error: ";
    // The split is at the last colon, so "[::1]:9090" gives host "[::1]" and port "9090"; the
    // brackets are stripped next.
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return head + "listen tcp: address " + address + ": missing port in address";
    std::string host = address.substr(0, colon);
    std::string port_text = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // The length and digit checks come before std::stoi, so it never throws here; only 1 to 5
    // digits up to 65535 pass, and "0" is accepted.
    if (port_text.empty() || port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port_text) > 65535)
        return head + "listen tcp: address " + port_text + ": invalid port";
    int port = std::stoi(port_text);
    std::string ip = host;
    // ":9090" listens on "::", and "localhost" is mapped without a lookup.
    if (host.empty()) ip = "::";
    if (host == "localhost") ip = "127.0.0.1";
    // Only digits and dots, or any colon, count as an address; names are not resolved, so
    // "example" fails with "no such host".
    bool numeric = ip.find_first_not_of("0123456789.") == std::string::npos ||
                   ip.find(':') != std::string::npos;
    if (!numeric) return head + "listen tcp: lookup " + host + ": no such host";

    sys::ListenOutcome l = sys::listen_tcp(ip, port);
    if (l.socket == sys::kNoSocket)
        return head + "listen tcp " + host_port(ip, port) + ": " + l.error;
    log_.info("clash-api", "restful api listening at " + l.bound);

    ControlApiOptions options;
    options.secret = config_.secret;
    options.slow_ms = controls_.slow_ms;
    options.record_path = controls_.record_path;
    options.default_outbound = config_.route_final;
    // With no route_final, the first outbound's tag is the default, or "direct" when there are no
    // outbounds.
    if (options.default_outbound.empty())
        options.default_outbound =
            config_.outbounds.empty() ? "direct" : config_.outbounds.front().tag;
    api_ = std::make_unique<ControlApi>(outbounds_, options);
    // The handler reaches api_ through this, so api_ is set before serving starts.
    api_server_.serve(l.socket, [this](const HttpRequest& r) { return api_->handle(r); });
    return std::nullopt;
}

void Service::close() {
    {
        std::lock_guard lk(mu_);
        if (closed_) return;
        closed_ = true;
        cancelled_ = true;
        cv_.notify_all();
    }
    // An inbound switches its system proxy off before it stops listening.
    if (system_proxy_ && system_proxy_->enabled()) {
        // A failed disable is logged, not returned, and closing goes on.
        if (auto e = system_proxy_->disable())
            log_.error(
                "", "sing-box did not closed properly: close " + system_proxy_owner_ + ": " + *e);
    }
    // Listeners are stopped and forgotten before the API server stops.
    for (auto& l : inbound_listeners_) sys::stop_listener(l.socket);
    inbound_listeners_.clear();
    api_server_.stop();
}

}  // namespace standin
