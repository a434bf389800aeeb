#include "core/secret.h"

#include <cstdlib>

#include "platform/random.h"

namespace bolk {

const std::string& control_api_secret() {
    static const std::string secret = [] {
        unsigned char raw[32];
        // Without a random source the control API would be open to every local process; better
        // not to run at all.
        if (!random_bytes(raw, sizeof raw)) std::abort();
        static const char* hex = "0123456789abcdef";
        std::string s;
        for (unsigned char c : raw) {
            s += hex[c >> 4];
            s += hex[c & 15];
        }
        return s;
    }();
    return secret;
}

}  // namespace bolk
