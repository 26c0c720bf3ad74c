// The single-instance guard: the first start keeps it, a second start hands
// over its arguments and working folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/single_instance.hpp"
#include "platform/stack_thread.hpp"
#include "single_instance_fixtures.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {

using namespace std::chrono_literals;

// The guard's socket in the user's runtime folder.
std::string socket_path(const std::string& id) {
    return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + id + ".sock";
}

TEST(SingleInstance, SecondStartForwardsItsArgumentsAndFolder) {
    const std::string id = "com.quelmsadrin.test.forward";
    auto first = SingleInstance::acquire(id, ForwardedStart{{"first"}, "/"});
    ASSERT_NE(first, nullptr);
    test::ReceivedStarts received(*first);

    ForwardedStart second{{"--flag", "a file.txt", "caf\xC3\xA9", ""}, "/some/work folder"};
    EXPECT_EQ(SingleInstance::acquire(id, second), nullptr);
    EXPECT_EQ(SingleInstance::acquire(id, ForwardedStart{{}, "/"}), nullptr);

    const std::vector<ForwardedStart> got = received.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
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

// A client socket connected (or connecting) to the guard's socket; -1 when
// the connection was refused at once, as it is when the queue is full.
int connect_to(const std::string& path, bool nonblocking) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A second start in a child process: its exit code, or nullopt when it hung
// (it is then killed). How soon it gives up is the start-up benchmark's
// business.
std::optional<int> second_start_in_child(const std::string& id, const ForwardedStart& start) {
    pid_t pid = fork();
    if (pid == 0) _exit(SingleInstance::acquire(id, start) == nullptr ? 0 : 1);
    int status = 0;
    if (test::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
}

TEST(SingleInstance, SecondStartWithoutAReachableInstanceStillEnds) {
    const std::string id = "com.quelmsadrin.test.unreachable";
    auto first = SingleInstance::acquire(id, ForwardedStart{});
    ASSERT_NE(first, nullptr);
    // The running instance never listens: the hand-over gives up.
    std::remove(socket_path(id).c_str());
    EXPECT_EQ(second_start_in_child(id, ForwardedStart{{"x"}, "/"}), std::optional<int>(0));
}

TEST(SingleInstance, SecondStartEndsWhenTheRunningInstanceDoesNotAccept) {
    const std::string id = "com.quelmsadrin.test.stopped";
    // The running instance never accepts (as when it is stopped): its queue
    // of pending connections fills up.
    auto first = SingleInstance::acquire(id, ForwardedStart{});
    ASSERT_NE(first, nullptr);
    std::vector<int> queued;
    for (int fd; queued.size() < 1000 && (fd = connect_to(socket_path(id), true)) >= 0;) queued.push_back(fd);
    ASSERT_LT(queued.size(), 1000u);

    EXPECT_EQ(second_start_in_child(id, ForwardedStart{{"x"}, "/"}), std::optional<int>(0));
    for (int fd : queued) ::close(fd);

    // Room in the queue, but nobody reads: writing a long start gives up too.
    EXPECT_EQ(second_start_in_child(id, ForwardedStart{{std::string(900 * 1024, 'a')}, "/"}), std::optional<int>(0));
}

TEST(SingleInstance, AnOverlongStartStillReachesTheRunningInstance) {
    const std::string id = "com.quelmsadrin.test.overlong";
    auto first = SingleInstance::acquire(id, ForwardedStart{});
    ASSERT_NE(first, nullptr);
    test::ReceivedStarts received(*first);

    // Arguments that do not fit are left off; the start still arrives.
    ForwardedStart big{{"first", std::string(700 * 1024, 'b'), std::string(700 * 1024, 'c')}, "/work"};
    EXPECT_EQ(SingleInstance::acquire(id, big), nullptr);
    {
        const std::vector<ForwardedStart> got = received.wait_for(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].args == (std::vector<std::string>{"first", big.args[1]})) << got[0].args.size();
        EXPECT_EQ(got[0].cwd, "/work");
    }

    // Any writer of more than the limit is cut off there and still counts.
    int fd = connect_to(socket_path(id), false);
    ASSERT_GE(fd, 0);
    std::thread writer([fd] {
        std::string junk(MAX_FORWARDED_START_BYTES + 100000, '[');
        size_t off = 0;
        while (off < junk.size()) {
            ssize_t n = ::send(fd, junk.data() + off, junk.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
    });
    {
        const std::vector<ForwardedStart> got = received.wait_for(2);
        EXPECT_EQ(got.size(), 2u);
        if (got.size() == 2) {
            EXPECT_TRUE(got[1].args.empty());
        }
    }
    writer.join();
    ::close(fd);

    // A message of garbage that ends in time is no start.
    int g = connect_to(socket_path(id), false);
    ASSERT_GE(g, 0);
    ASSERT_EQ(::send(g, "{\"args\":", 8, MSG_NOSIGNAL), 8);
    ::close(g);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(received.count(), 2u);
}

TEST(SingleInstance, MessagesStayWithinTheLimit) {
    struct Case {
        const char* name;
        ForwardedStart start;
        std::vector<std::string> args;  // what arrives
        std::string cwd;
    };
    const std::string half(MAX_FORWARDED_START_BYTES / 2, 'x');
    const std::string whole(MAX_FORWARDED_START_BYTES, 'y');
    const Case cases[] = {
        {"small", {{"a", "b"}, "/w"}, {"a", "b"}, "/w"},
        {"two halves fit one", {{half, half, "z"}, "/w"}, {half}, "/w"},
        {"one too long", {{whole, "z"}, "/w"}, {}, "/w"},
        {"folder too long", {{"a"}, whole}, {"a"}, ""},
        // Escaped characters count at their written length.
        {"escapes", {{std::string(MAX_FORWARDED_START_BYTES / 6 + 1, '\x01')}, "/"}, {}, "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string msg = encode_forwarded_start(c.start);
        EXPECT_LE(msg.size(), MAX_FORWARDED_START_BYTES);
        ForwardedStart back;
        ASSERT_TRUE(decode_forwarded_start(msg, back));
        // Compared whole, printed by size: the texts run to a mebibyte.
        EXPECT_TRUE(back.args == c.args) << back.args.size() << " arguments";
        EXPECT_TRUE(back.cwd == c.cwd) << back.cwd.size() << " bytes of folder";
    }
    // At exactly the limit the message is whole: {"args":["e…e"],"cwd":""}.
    ForwardedStart exact{{std::string(MAX_FORWARDED_START_BYTES - 22, 'e')}, ""};
    EXPECT_EQ(encode_forwarded_start(exact).size(), MAX_FORWARDED_START_BYTES);
    ForwardedStart back;
    ASSERT_TRUE(decode_forwarded_start(encode_forwarded_start(exact), back));
    EXPECT_TRUE(back.args == exact.args);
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

// What a received message counts as, on every system.
TEST(SingleInstance, ReceivedMessagesAsSecondStarts) {
    const std::string whole = encode_forwarded_start({{"--x", "y"}, "/w"});
    const std::optional<ForwardedStart> parsed = received_start(ReceivedMessage::Whole, whole);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->args, (std::vector<std::string>{"--x", "y"}));
    EXPECT_EQ(parsed->cwd, "/w");
    // Cut off: still a start, without its arguments, whatever was read.
    for (const std::string& read : {whole, std::string("{\"args\":[\"a"), std::string()}) {
        const std::optional<ForwardedStart> cut = received_start(ReceivedMessage::CutOff, read);
        ASSERT_TRUE(cut);
        EXPECT_TRUE(cut->args.empty());
        EXPECT_EQ(cut->cwd, "");
    }
    EXPECT_FALSE(received_start(ReceivedMessage::Whole, "{\"args\":[1]}"));
    EXPECT_FALSE(received_start(ReceivedMessage::Whole, ""));
    EXPECT_FALSE(received_start(ReceivedMessage::Failed, whole));
}

TEST(StackThread, RunsWithTheRequestedStack) {
    size_t stack = 0;
    std::exception_ptr failure = run_on_thread_with_stack(CONTEXT_STACK_SIZE, [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    EXPECT_EQ(failure, nullptr);
    EXPECT_GE(stack, CONTEXT_STACK_SIZE);
    EXPECT_EQ(CONTEXT_STACK_SIZE, 8388608u);
}

TEST(StackThread, HandsBackTheFailure) {
    std::exception_ptr failure = run_on_thread_with_stack(CONTEXT_STACK_SIZE, [] { throw std::runtime_error("boom"); });
    ASSERT_NE(failure, nullptr);
    EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
}

}  // namespace
}  // namespace qsp
