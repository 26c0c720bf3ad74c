// Plugin actions on one bundle wait for each other; on other bundles they do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "installer/bundle_lock.hpp"

namespace qsp {
namespace {

TEST(BundleLockTest, SerialisesOneBundleAndLetsOthersThrough) {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            BundleLock lock("/plugins/Same.ofx.bundle");
            const int now = ++inside;
            most = std::max(most.load(), now);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --inside;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);

    // A different bundle is not held up by a held one; another spelling of
    // the same bundle is.
    std::optional<BundleLock> held;
    held.emplace("/plugins/A.ofx.bundle");
    std::thread other([] { BundleLock lock("/plugins/B.ofx.bundle"); });
    other.join();
    std::atomic<bool> entered{false};
    std::thread same([&] {
        BundleLock lock("/plugins//./A.ofx.bundle");
        entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());
    held.reset();
    same.join();
    EXPECT_TRUE(entered.load());
}

}  // namespace
}  // namespace qsp
