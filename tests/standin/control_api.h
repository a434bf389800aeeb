#pragma once

// The core's Clash-compatible control API, as far as bolk uses it: /version, /connections,
// /proxies, /proxies/{name}, /proxies/{name}/delay, with the core's status codes, error
// bodies, secret check, CORS answer and path decoding.

#include <chrono>
#include <mutex>
#include <string>

#include "http_server.h"
#include "outbounds.h"

namespace standin {

struct ControlApiOptions {
    std::string secret;
    std::string default_outbound;  // the route's final outbound: first in GET /proxies
    int slow_ms = 0;               // answer every request this much later
    std::string record_path;       // append one JSON line per request here
};

class ControlApi {
  public:
    ControlApi(Outbounds& outbounds, ControlApiOptions options);
    HttpResponse handle(const HttpRequest& request);

  private:
    HttpResponse route(const HttpRequest& request, const std::string& path,
                       const std::string& raw_query);
    bool authorized(const HttpRequest& request, const std::string& raw_query) const;
    HttpResponse proxies(const HttpRequest& request, const std::string& sub,
                         const std::string& raw_query);
    HttpResponse connections(const HttpRequest& request, const std::string& sub);
    HttpResponse update_proxy(const HttpRequest& request, const std::string& name);
    HttpResponse delay(const std::string& name, const std::string& raw_query);
    void record(const HttpRequest& request);

    Outbounds& outbounds_;
    ControlApiOptions options_;
    std::chrono::steady_clock::time_point started_;
    std::mutex record_mu_;
};

}  // namespace standin
