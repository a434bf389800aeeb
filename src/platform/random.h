#pragma once

#include <cstddef>

namespace bolk {

// Fills `out` with bytes from the system's cryptographic random source.
bool random_bytes(void* out, std::size_t n);

}  // namespace bolk
