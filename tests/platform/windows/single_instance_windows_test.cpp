// The Windows platform layer under test on Windows (or wine): the named-mutex
// guard with its pipe, the context thread's stack and the DPI awareness.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/single_instance.hpp"
#include "platform/stack_thread.hpp"
#include "platform/windows/dpi.hpp"

namespace qsp {
namespace {

using namespace std::chrono_literals;

TEST(WindowsSingleInstance, SecondStartForwardsItsArgumentsAndFolder) {
    const std::string id = "com.quelmsadrin.test.forward";
    auto first = SingleInstance::acquire(id, ForwardedStart{{"first"}, "C:\\"});
    ASSERT_NE(first, nullptr);
    std::mutex m;
    std::condition_variable cv;
    std::vector<ForwardedStart> got;
    // The callback may run on another thread, so it appends under m and notifies; the wait below
    // reads got under the same mutex.
    first->listen([&](ForwardedStart s) {
        std::lock_guard<std::mutex> lock(m);
        got.push_back(std::move(s));
        cv.notify_all();
    });

    // Arguments with a leading dash, an embedded space and non-ASCII bytes, and a folder with a
    // space, which must all arrive unchanged.
    ForwardedStart second{{"--flag", "a file.txt", "caf\xC3\xA9"}, "C:\\Users\\x\\work folder"};
    EXPECT_EQ(SingleInstance::acquire(id, second), nullptr);
    // An empty argument list must still reach the listener, as got[1].
    EXPECT_EQ(SingleInstance::acquire(id, ForwardedStart{{}, "C:\\"}), nullptr);

    std::unique_lock<std::mutex> lock(m);
    // The predicate guards against spurious wakeups and against notifications sent before this
    // wait began; both forwarded starts must arrive within 10 s, in the order they were made.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.size() == 2; }));
    EXPECT_EQ(got[0].args, second.args);
    EXPECT_EQ(got[0].cwd, second.cwd);
    EXPECT_TRUE(got[1].args.empty());
}

TEST(WindowsSingleInstance, ReleasedGuardCanBeTakenAgain) {
    const std::string id = "com.quelmsadrin.test.release";
    { EXPECT_NE(SingleInstance::acquire(id, ForwardedStart{}), nullptr); }
    EXPECT_NE(SingleInstance::acquire(id, ForwardedStart{}), nullptr);
}

TEST(WindowsSingleInstance, SecondStartWithoutAListenerStillEnds) {
    const std::string id = "com.quelmsadrin.test.unreachable";
    auto first = SingleInstance::acquire(id, ForwardedStart{});
    ASSERT_NE(first, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    // No listen call was made, yet the second start must still return null, and well within 10 s
    // rather than waiting without end for a reply.
    EXPECT_EQ(SingleInstance::acquire(id, ForwardedStart{{"x"}, "C:\\"}), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(WindowsSingleInstance, CurrentStartHasTheWorkingFolder) {
    ForwardedStart s = current_start();
    wchar_t buf[MAX_PATH];
    DWORD n = ::GetCurrentDirectoryW(MAX_PATH, buf);
    // GetCurrentDirectoryW returns the length in wide characters without the terminating null,
    // which is compared with the length of cwd.
    EXPECT_EQ(s.cwd.size(), static_cast<size_t>(n));
    EXPECT_FALSE(s.cwd.empty());
}

TEST(WindowsStackThread, RunsWithTheRequestedStack) {
    ULONG_PTR low = 0, high = 0;
    // GetCurrentThreadStackLimits reports the calling thread's stack range, here on the thread
    // that run_on_thread_with_stack starts, so high - low must reach the requested size.
    std::exception_ptr failure = run_on_thread_with_stack(kContextStackSize, [&] { ::GetCurrentThreadStackLimits(&low, &high); });
    EXPECT_EQ(failure, nullptr);
    EXPECT_GE(high - low, kContextStackSize);
}

TEST(WindowsStackThread, HandsBackTheFailure) {
    // The exception thrown on the other thread must come back as an exception_ptr rather than
    // escaping that thread.
    auto failure = run_on_thread_with_stack(kContextStackSize, [] { throw std::runtime_error("boom"); });
    ASSERT_NE(failure, nullptr);
    EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
}

TEST(WindowsDpi, PerMonitorAwarenessCanBeAskedFor) {
    // wine may or may not have the call; it must not fail either way.
    (void)enable_per_monitor_dpi_awareness();
    // Only checks that the call returns.
    SUCCEED();
}

}  // namespace
}  // namespace qsp
