#include "net/curl/curl_global.h"

#include <curl/curl.h>

#include <mutex>

#include "net/curl/fd_limit.h"

namespace bolk::net {

void curl_ready() {
    // Global initialisation is not thread-safe in every libcurl build, and the first exchanges may
    // start on many threads at once.
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        raise_descriptor_limit();
    });
}

}  // namespace bolk::net
