// The Windows platform layer under test on Windows (or wine): the named-mutex
// guard with its pipe, the context thread's stack and the DPI awareness.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/single_instance.hpp"
#include "platform/single_instance_fixtures.hpp"
#include "platform/stack_thread.hpp"
#include "platform/unwaited_work.hpp"
#include "platform/windows/dpi.hpp"
#include "platform/windows/single_instance.hpp"

namespace qsp {
namespace {

using namespace std::chrono_literals;

TEST(WindowsSingleInstance, SecondStartForwardsItsArgumentsAndFolder) {
    const std::string id = "com.quelmsadrin.test.forward";
    auto first = SingleInstance::acquire(id, ForwardedStart{{"first"}, "C:\\"});
    ASSERT_NE(first, nullptr);
    test::ReceivedStarts received(*first);

    ForwardedStart second{{"--flag", "a file.txt", "caf\xC3\xA9"}, "C:\\Users\\x\\work folder"};
    EXPECT_EQ(SingleInstance::acquire(id, second), nullptr);
    EXPECT_EQ(SingleInstance::acquire(id, ForwardedStart{{}, "C:\\"}), nullptr);

    const std::vector<ForwardedStart> got = received.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].args, second.args);
    EXPECT_EQ(got[0].cwd, second.cwd);
    EXPECT_TRUE(got[1].args.empty());
}

TEST(WindowsSingleInstance, ReleasedGuardCanBeTakenAgain) {
    const std::string id = "com.quelmsadrin.test.release";
    { EXPECT_NE(SingleInstance::acquire(id, ForwardedStart{}), nullptr); }
    EXPECT_NE(SingleInstance::acquire(id, ForwardedStart{}), nullptr);
}

// Runs a second start on a thread of its own; true when it ended, false when
// it hung (it is then left behind, holding nothing of the test's; the process
// ends it when the tests end). How soon it gives up is the start-up
// benchmark's business.
bool second_start_ends(const std::string& id, ForwardedStart start) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    run_unwaited([id, start = std::move(start), done] {
        (void)SingleInstance::acquire(id, start);
        *done = true;
    });
    return test::eventually([&] { return done->load(); });
}

TEST(WindowsSingleInstance, SecondStartWithoutAListenerStillEnds) {
    const std::string id = "com.quelmsadrin.test.unreachable";
    auto first = SingleInstance::acquire(id, ForwardedStart{});
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(second_start_ends(id, ForwardedStart{{"x"}, "C:\\"}));
}

TEST(WindowsSingleInstance, SecondStartEndsWhenTheRunningInstanceDoesNotRead) {
    const std::string id = "com.quelmsadrin.test.stopped";
    auto first = SingleInstance::acquire(id, ForwardedStart{});
    ASSERT_NE(first, nullptr);
    // The running instance's pipe, as a stopped instance leaves it: waiting
    // for a client that it will never read from.
    HANDLE pipe =
        ::CreateNamedPipeW(win::single_instance_pipe_name(id).c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    ForwardedStart big{{std::string(512 * 1024, 'a')}, "C:\\"};
    EXPECT_TRUE(second_start_ends(id, big));
    // All instances busy: the wait for a free one is bounded too.
    EXPECT_TRUE(second_start_ends(id, ForwardedStart{{"x"}, "C:\\"}));
    ::CloseHandle(pipe);
}

TEST(WindowsSingleInstance, AnOverlongStartStillReachesTheRunningInstance) {
    const std::string id = "com.quelmsadrin.test.overlong";
    auto first = SingleInstance::acquire(id, ForwardedStart{});
    ASSERT_NE(first, nullptr);
    test::ReceivedStarts received(*first);

    // A second start whose arguments do not fit: handed over without the
    // ones that do not fit.
    ForwardedStart big{{"first", std::string(700 * 1024, 'b'), std::string(700 * 1024, 'c')}, "C:\\work"};
    EXPECT_EQ(SingleInstance::acquire(id, big), nullptr);
    {
        const std::vector<ForwardedStart> got = received.wait_for(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].args == (std::vector<std::string>{"first", big.args[1]})) << got[0].args.size();
        EXPECT_EQ(got[0].cwd, "C:\\work");
    }

    // Any writer of more than the limit is cut off there and still counts.
    HANDLE h = INVALID_HANDLE_VALUE;
    test::eventually([&] {
        h = ::CreateFileW(win::single_instance_pipe_name(id).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr);
        return h != INVALID_HANDLE_VALUE;
    });
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string junk(MAX_FORWARDED_START_BYTES + 100000, '[');
    DWORD written = 0;
    std::thread writer([&] { ::WriteFile(h, junk.data(), static_cast<DWORD>(junk.size()), &written, nullptr); });
    {
        const std::vector<ForwardedStart> got = received.wait_for(2);
        EXPECT_EQ(got.size(), 2u);
        if (got.size() == 2) {
            EXPECT_TRUE(got[1].args.empty());
        }
    }
    ::CloseHandle(h);
    writer.join();
}

TEST(WindowsSingleInstance, CurrentStartHasTheWorkingFolder) {
    ForwardedStart s = current_start();
    wchar_t buf[MAX_PATH];
    DWORD n = ::GetCurrentDirectoryW(MAX_PATH, buf);
    EXPECT_EQ(s.cwd.size(), static_cast<size_t>(n));
    EXPECT_FALSE(s.cwd.empty());
}

TEST(WindowsStackThread, RunsWithTheRequestedStack) {
    ULONG_PTR low = 0, high = 0;
    std::exception_ptr failure =
        run_on_thread_with_stack(CONTEXT_STACK_SIZE, [&] { ::GetCurrentThreadStackLimits(&low, &high); });
    EXPECT_EQ(failure, nullptr);
    EXPECT_GE(high - low, CONTEXT_STACK_SIZE);
}

TEST(WindowsStackThread, HandsBackTheFailure) {
    auto failure = run_on_thread_with_stack(CONTEXT_STACK_SIZE, [] { throw std::runtime_error("boom"); });
    ASSERT_NE(failure, nullptr);
    EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
}

TEST(WindowsDpi, PerMonitorAwarenessCanBeAskedFor) {
    // wine may or may not have the call; it must not fail either way.
    (void)enable_per_monitor_dpi_awareness();
    SUCCEED();
}

}  // namespace
}  // namespace qsp
