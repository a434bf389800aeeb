#include "net/curl/fd_limit.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>

namespace bolk::net {

void raise_descriptor_limit() {
#ifndef _WIN32
    // Enough for several thousand exchanges; the process waits with poll, never select, so
    // descriptors above 1024 are safe.
    constexpr rlim_t kWanted = 65536;
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    rlim_t target = lim.rlim_max == RLIM_INFINITY ? kWanted : std::min(kWanted, lim.rlim_max);
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < target) {
        lim.rlim_cur = target;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
#endif
}

}  // namespace bolk::net
