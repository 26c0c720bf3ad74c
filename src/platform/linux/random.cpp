/*
 * Fills a buffer with random bytes from getrandom, retrying after interruptions and short reads.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace qsp {

void fill_random(void* buffer, std::size_t size) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t got = ::getrandom(p, size, 0);
        if (got > 0) {
            p += got;
            size -= static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // Any other failure, or a zero return, fills the rest from std::random_device, one byte
        // per call.
        std::random_device rd;
        for (; size > 0; --size) *p++ = static_cast<unsigned char>(rd());
    }
}

}  // namespace qsp
