// The single-instance guard: the first start keeps it, a second start hands
// over its arguments and working folder.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/single_instance.hpp"
#include "platform/stack_thread.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstance, SecondStartForwardsItsArgumentsAndFolder) {
    const std::string id = "com.quelmsadrin.test.forward";
    auto first = SingleInstance::acquire(id, ForwardedStart{{"first"}, "/"});
    ASSERT_NE(first, nullptr);

    std::mutex m;
    std::condition_variable cv;
    std::vector<ForwardedStart> got;
    first->listen([&](ForwardedStart s) {
        std::lock_guard<std::mutex> lock(m);
        got.push_back(std::move(s));
        cv.notify_all();
    });

    ForwardedStart second{{"--flag", "a file.txt", "caf\xC3\xA9", ""}, "/some/work folder"};
    EXPECT_EQ(SingleInstance::acquire(id, second), nullptr);
    EXPECT_EQ(SingleInstance::acquire(id, ForwardedStart{{}, "/"}), nullptr);

    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.size() == 2; }));
    EXPECT_EQ(got[0].args, second.args);
    EXPECT_EQ(got[0].cwd, second.cwd);
    EXPECT_TRUE(got[1].args.empty());
}

TEST(SingleInstance, GuardsOfOtherIdentifiersAreIndependent) {
    auto a = SingleInstance::acquire("com.quelmsadrin.test.a", ForwardedStart{});
    auto b = SingleInstance::acquire("com.quelmsadrin.test.b", ForwardedStart{});
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
}

TEST(SingleInstance, ReleasedGuardCanBeTakenAgain) {
    const std::string id = "com.quelmsadrin.test.release";
    {
        auto first = SingleInstance::acquire(id, ForwardedStart{});
        ASSERT_NE(first, nullptr);
    }
    // Without a listener the lock and socket go with the guard.
    EXPECT_NE(SingleInstance::acquire(id, ForwardedStart{}), nullptr);
}

TEST(SingleInstance, SecondStartWithoutAReachableInstanceStillEnds) {
    const std::string id = "com.quelmsadrin.test.unreachable";
    auto first = SingleInstance::acquire(id, ForwardedStart{});
    ASSERT_NE(first, nullptr);
    // The running instance never listens: the hand-over gives up in time.
    std::string sock = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + id + ".sock";
    std::remove(sock.c_str());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SingleInstance::acquire(id, ForwardedStart{{"x"}, "/"}), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(SingleInstance, MessagesRoundTripAndRejectGarbage) {
    ForwardedStart s{{"a", "b c", "\"quoted\"", "\n"}, "C:\\Users\\x"};
    ForwardedStart back;
    ASSERT_TRUE(decode_forwarded_start(encode_forwarded_start(s), back));
    EXPECT_EQ(back.args, s.args);
    EXPECT_EQ(back.cwd, s.cwd);
    for (const char* bad : {"", "null", "[]", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[]}", "{\"cwd\":\"/\"}"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decode_forwarded_start(bad, back));
    }
}

TEST(StackThread, RunsWithTheRequestedStack) {
    size_t stack = 0;
    std::exception_ptr failure = run_on_thread_with_stack(kContextStackSize, [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    EXPECT_EQ(failure, nullptr);
    EXPECT_GE(stack, kContextStackSize);
    EXPECT_EQ(kContextStackSize, 8388608u);
}

TEST(StackThread, HandsBackTheFailure) {
    std::exception_ptr failure = run_on_thread_with_stack(kContextStackSize, [] { throw std::runtime_error("boom"); });
    ASSERT_NE(failure, nullptr);
    EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
}

}  // namespace
}  // namespace qsp
