#pragma once

// A started core: the listeners of its inbounds and control API, the system proxy it set, its
// outbounds. start() runs the core's start phases in their order and stops at the first error;
// close() undoes what was started (the system proxy first).

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cache_file.h"
#include "config.h"
#include "control_api.h"
#include "http_server.h"
#include "log.h"
#include "outbounds.h"
#include "system_proxy.h"

namespace standin {

// Behaviour the tests choose through the environment (see main.cpp).
struct TestControls {
    std::string tun = "deny";  // deny | eacces | access-denied | allow
    std::string rule_set;      // "fail", or the download time in ms
    int slow_ms = 0;
    std::string record_path;
    int urltest_ms = 1000;
};

class Service {
  public:
    Service(Config config, Logger& log, TestControls controls);
    ~Service();

    // Returns the error text without the "start service: " prefix; what was started is
    // closed again before it returns.
    std::optional<std::string> start();
    // Closes everything once; failures are logged as the core logs them.
    void close();
    // Interrupts a start that waits (for a rule-set download).
    void cancel();

  private:
    struct Listener {
        std::string tag;
        sys::Socket socket = sys::kNoSocket;
    };

    std::optional<std::string> start_inbound(const InboundConfig& in);
    std::optional<std::string> start_rule_sets();
    std::optional<std::string> start_control_api();
    bool wait_cancellable(int ms);

    Config config_;
    Logger& log_;
    TestControls controls_;
    CacheFile cache_;
    Outbounds outbounds_;
    std::vector<Listener> inbound_listeners_;
    std::unique_ptr<SystemProxy> system_proxy_;
    std::string system_proxy_owner_;
    std::unique_ptr<ControlApi> api_;
    HttpServer api_server_;

    std::mutex mu_;
    std::condition_variable cv_;
    bool cancelled_ = false;
    bool closed_ = false;
};

}  // namespace standin
