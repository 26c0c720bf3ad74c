// Work that nobody waits for, on Windows: it runs beside the caller, and
// threads started after such work ended still start with their own state.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/unwaited_work.hpp"
#include "support/waits.hpp"

namespace qsp {
namespace {

TEST(UnwaitedWork, RunsBesideTheCallerWhichDoesNotWaitForIt) {
    auto release = std::make_shared<std::promise<void>>();
    auto ran_on = std::make_shared<std::promise<std::thread::id>>();
    std::shared_future<void> released = release->get_future().share();
    std::future<std::thread::id> ran = ran_on->get_future();
    // The work waits for the caller, which would never come back if
    // run_unwaited waited for the work.
    run_unwaited([released, ran_on] {
        released.wait();
        ran_on->set_value(std::this_thread::get_id());
    });
    release->set_value();
    ASSERT_EQ(ran.wait_for(test::HANG_LIMIT), std::future_status::ready);
    EXPECT_NE(ran.get(), std::this_thread::get_id());
}

TEST(UnwaitedWork, AFailingWorkEndsAloneAndTheNextRuns) {
    run_unwaited([] { throw std::runtime_error("the work failed"); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    run_unwaited([done] { *done = true; });
    EXPECT_TRUE(test::eventually([&] { return done->load(); }));
}

// The way the program and the tests use threads, many times over: work
// that ends at once and that nobody joins, and right after it a thread
// started with its own state. Each such thread gets its own state and
// runs (a std::thread detached once its work ended would hand its record
// to one of them while still ending, which then starts with none).
TEST(UnwaitedWork, ThreadsStartedAfterItKeepTheirOwnState) {
    constexpr int ROUNDS = 200;
    int own_state = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        auto ended = std::make_shared<std::promise<void>>();
        std::future<void> ended_now = ended->get_future();
        run_unwaited([ended] { ended->set_value(); });
        ASSERT_EQ(ended_now.wait_for(test::HANG_LIMIT), std::future_status::ready);
        auto state = std::make_unique<int>(round);
        int seen = -1;
        std::thread([&seen, state = std::move(state)] { seen = *state; }).join();
        if (seen == round) ++own_state;
    }
    EXPECT_EQ(own_state, ROUNDS);
}

}  // namespace
}  // namespace qsp
