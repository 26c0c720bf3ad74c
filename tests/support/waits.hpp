// How long a test waits for something that must happen. A bound on a wait
// only catches a hang: it holds also on a busy two-core machine running the
// ASan build (or Wine), and how fast things happen is the benchmarks'
// business, not the tests'.
#pragma once

#include <chrono>
#include <thread>

namespace qsp::test {

// Longer than anything that must come ever takes, short of a hang.
inline constexpr std::chrono::seconds HANG_LIMIT{120};

// Polls `done` until it holds or `limit` has passed; whether it held.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = HANG_LIMIT) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace qsp::test
