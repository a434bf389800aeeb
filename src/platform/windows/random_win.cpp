/*
 * Fills a buffer with bytes from the system-preferred random generator, at most 0x10000000 bytes
 * per call so each count fits a ULONG; returns false on the first failed call.
 */
#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include "platform/random.h"

namespace bolk {

bool random_bytes(void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        ULONG chunk = n > 0x10000000 ? 0x10000000 : static_cast<ULONG>(n);
        if (!BCRYPT_SUCCESS(
                ::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return false;
        }
        p += chunk;
        n -= chunk;
    }
    return true;
}

}  // namespace bolk
