#pragma once

// The core's outbounds at run time: the start order by dependency, the choice of each
// selector and automatic (urltest) group, and the delay history the control API shows.
//
// No traffic is moved, so a "delay test" is simulated per server name: a fixed pseudo-random
// delay of 40 to 599 ms (the same for a name on every run), a time-out for names that contain
// "timeout" and a failure for names that contain "fail" (letter case ignored).

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cache_file.h"
#include "config.h"
#include "text.h"

namespace standin {

enum class ProbeKind { Delay, Timeout, Fail };

struct Probe {
    ProbeKind kind = ProbeKind::Delay;
    int delay_ms = 0;
};

// The simulated outcome of testing one server through the named outbound.
Probe probe_server(const std::string& tag, const std::string& type);

class Outbounds {
  public:
    Outbounds(std::vector<OutboundConfig> list, CacheFile& cache);

    // Starts the outbounds in dependency order, as the core does, and sets every selector's
    // first choice (the cached one, else `default`, else the first member). Returns the error
    // text without the "start service: " prefix.
    std::optional<std::string> start();

    bool exists(const std::string& tag) const;
    const std::vector<OutboundConfig>& list() const { return list_; }

    // The control API document of one outbound: type, name, udp, history, and for groups now
    // and all. Null when there is no such outbound.
    Json info(const std::string& tag);
    // GET /proxies: every outbound plus the "GLOBAL" entry, `default_tag` first in its list.
    Json all_info(const std::string& default_tag);

    enum class SelectResult { Done, NotSelector, NotMember };
    SelectResult select(const std::string& selector, const std::string& member);

    // The first test of an automatic group: every member is tested, and the group takes its
    // first member that answers. Does nothing the second time.
    void urltest_check(const std::string& group);
    void urltest_check_all();

    struct Route {
        std::string leaf;  // the server that a test through this outbound reaches
        std::string leaf_type;
        std::string real_tag;  // where the core files the result
        bool reachable = true;
    };
    Route route(const std::string& tag);

    void store_history(const std::string& tag, int delay_ms);
    void delete_history(const std::string& tag);

  private:
    struct History {
        Clock::time_point time;
        int delay = 0;
    };

    const OutboundConfig* find(const std::string& tag) const;
    std::string now_locked(const OutboundConfig& out) const;
    Json info_locked(const OutboundConfig& out) const;
    std::string resolve_locked(const std::string& tag, int depth) const;
    void urltest_check_locked(const OutboundConfig& group);

    std::vector<OutboundConfig> list_;
    CacheFile& cache_;
    mutable std::mutex mu_;
    std::map<std::string, std::string> selected_;  // selector -> member
    std::map<std::string, std::string> urltest_;   // urltest group -> its current member
    std::map<std::string, bool> urltest_checked_;
    std::map<std::string, History> history_;
};

}  // namespace standin
