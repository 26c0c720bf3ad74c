// Random bytes from the system's own source, for names that must not be
// guessed.
#pragma once

#include <cstddef>

namespace qsp {

// Fills the buffer with random bytes: the kernel's source on Linux
// (getrandom), the system's preferred generator on Windows
// (BCryptGenRandom); std::random_device where those fail.
void fill_random(void* buffer, std::size_t size);

}  // namespace qsp
