#pragma once

// A small HTTP/1.1 server: one thread per connection, keep-alive, Content-Length and chunked
// request bodies, "Expect: 100-continue". Enough for the control API's clients, which open one
// connection per request and may open a thousand at once.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.h"

namespace standin {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query, still escaped
    std::string version;
    Headers headers;
    std::string body;

    // The first value of a header, the name compared without letter case; "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    Headers headers;
    std::string body;
    bool close = false;  // close the connection after this response
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
  public:
    // Serves connections of `listener` until stop(); returns at once.
    void serve(sys::Socket listener, HttpHandler handler);
    void stop();

  private:
    void accept_loop();

    sys::Socket listener_ = sys::kNoSocket;
    HttpHandler handler_;
    std::atomic<bool> stopping_{false};
};

std::string serialize_response(const HttpResponse& response);

}  // namespace standin
