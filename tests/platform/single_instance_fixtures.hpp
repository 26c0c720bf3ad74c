// The second starts that a running instance receives, for the guard's tests
// on every system.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/single_instance.hpp"
#include "support/waits.hpp"

namespace qsp::test {

// Listens on the guard and keeps every start it receives.
class ReceivedStarts {
public:
    explicit ReceivedStarts(SingleInstance& guard) {
        guard.listen([this](ForwardedStart start) {
            std::lock_guard<std::mutex> lock(m_);
            got_.push_back(std::move(start));
            cv_.notify_all();
        });
    }

    // What has arrived, once exactly `count` starts have (or, should they
    // never come, once HANG_LIMIT has passed).
    std::vector<ForwardedStart> wait_for(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait_for(lock, HANG_LIMIT, [&] { return got_.size() == count; });
        return got_;
    }

    // How many have arrived so far.
    std::size_t count() {
        std::lock_guard<std::mutex> lock(m_);
        return got_.size();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<ForwardedStart> got_;
};

}  // namespace qsp::test
