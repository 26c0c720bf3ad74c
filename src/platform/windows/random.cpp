/*
 * Fills a buffer with bytes from the system's preferred generator, falling back to
 * std::random_device for whatever it could not fill.
 */
#include "platform/random.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <random>

namespace qsp {

void fill_random(void* buffer, std::size_t size) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // Chunks of at most 2^30 bytes keep each length within ULONG.
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
        if (::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) break;
        p += chunk;
        size -= chunk;
    }
    // After a failed chunk, the rest, starting at that chunk, comes from random_device one byte at
    // a time.
    if (size > 0) {
        std::random_device rd;
        for (; size > 0; --size) *p++ = static_cast<unsigned char>(rd());
    }
}

}  // namespace qsp
