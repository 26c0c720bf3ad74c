/*
 * Tests the child-process wrapper on Linux. It covers starting a program from an argument list,
 * reading stdout and stderr through separately taken pipes, getting the exit code by a blocking
 * wait or a non-blocking try_wait, reporting a failed start as Error, and keeping one child's
 * pipes out of later children. Pipes are drained on their own threads while the main thread polls.
 * A final check confirms that running_process_names lists this test binary.
 */
#include "platform/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>
#include <unistd.h>

#include "base/error.hpp"
#include "platform/process_list.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Calls try_wait every 5 ms until it yields a code. There is no timeout, so a child that never
// exits hangs the test.
int wait_polling(ChildProcess& child) {
    for (;;) {
        if (auto code = child.try_wait()) return *code;
        std::this_thread::sleep_for(5ms);
    }
}

TEST(ChildProcess, PipesBothStreamsAndGivesTheExitCode) {
    auto child = ChildProcess::start("/bin/sh", {"-c", "printf 'to out'; printf 'to err' >&2; exit 3"});
    // Both streams are drained on separate threads so that neither pipe can fill and stall the
    // child while the main thread polls. mutable lets read_to_end work on the captured pipe.
    auto out = std::async(std::launch::async, [p = child.take_stdout()]() mutable { return p.read_to_end(); });
    auto err = std::async(std::launch::async, [p = child.take_stderr()]() mutable { return p.read_to_end(); });
    EXPECT_EQ(wait_polling(child), 3);
    EXPECT_EQ(out.get(), "to out");
    EXPECT_EQ(err.get(), "to err");
    // Once collected, the exit code keeps coming back from try_wait instead of turning into
    // nullopt.
    EXPECT_EQ(child.try_wait(), 3) << "the code stays known";
}

TEST(ChildProcess, ArgumentsArriveOneByOne) {
    // The bare "sh" must be found without a path. The "sh" after the script becomes $0, so "$@"
    // holds the four strings that follow, and the output shows the space, the empty string, the
    // quote and "$HOME" arrive unexpanded.
    auto child = ChildProcess::start(
        "sh", {"-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh", "a b", "", "it's", "$HOME"});
    auto out = child.take_stdout();
    EXPECT_EQ(out.read_to_end(), "[a b][][it's][$HOME]");
    EXPECT_EQ(child.wait(), 0);
}

TEST(ChildProcess, TryWaitDoesNotWaitAndSignalsGiveANonZeroCode) {
    auto child = ChildProcess::start("/bin/sh", {"-c", "kill -9 $$"});
    // A child killed by signal 9 reports 128 + 9 = 137, so a death by signal never reads as
    // success.
    EXPECT_EQ(wait_polling(child), 128 + 9);
    auto sleeper = ChildProcess::start("/bin/sleep", {"5"});
    const auto start = std::chrono::steady_clock::now();
    // The sleeper is still running, so try_wait must return nullopt at once; the one-second bound
    // proves it did not wait.
    EXPECT_EQ(sleeper.try_wait(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(ChildProcess, AProgramThatCannotStartIsAnError) {
    // Both an absolute path that does not exist and a bare name found nowhere throw from start
    // itself.
    EXPECT_THROW(ChildProcess::start("/nonexistent/powershell.exe", {}), Error);
    EXPECT_THROW(ChildProcess::start("qsp-no-such-program-anywhere", {}), Error);
}

// The pipe inodes ("pipe:[N]") open in a process.
std::set<std::string> pipes_of(pid_t pid) {
    std::set<std::string> out;
    std::error_code ec;
    // Errors are swallowed: an unreadable fd folder yields an empty set, and a link that cannot be
    // read yields an empty target that is skipped.
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code ec2;
        const std::string target = fs::read_symlink(e.path(), ec2).string();
        if (target.rfind("pipe:", 0) == 0) out.insert(target);
    }
    return out;
}

TEST(ChildProcess, PipesAreNotInheritedByOtherChildren) {
    const std::set<std::string> before = pipes_of(::getpid());
    auto first = ChildProcess::start("/bin/sleep", {"3"});
    std::set<std::string> first_pipes;
    for (const auto& p : pipes_of(::getpid()))
        if (!before.count(p)) first_pipes.insert(p);
    // Starting the first child must add exactly two new pipes to this process.
    ASSERT_EQ(first_pipes.size(), 2u);
    // A second child holds none of the first child's pipes.
    auto second = ChildProcess::start("/bin/sh", {"-c", "ls -l /proc/$$/fd; exit 0"});
    // The second shell lists its own descriptor table. Any of the first child's pipe names showing
    // up there would mean the descriptors were inherited across the second start.
    const std::string listing = second.take_stdout().read_to_end();
    EXPECT_EQ(second.wait(), 0);
    for (const auto& pipe : first_pipes)
        EXPECT_EQ(listing.find(pipe), std::string::npos) << pipe << " leaked into\n" << listing;
    first.close_handles();
}

TEST(ProcessList, ListsThisProcess) {
    const auto names = running_process_names();
    // The name of this test binary, taken from the /proc/self/exe link.
    const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
    EXPECT_NE(std::find(names.begin(), names.end(), self), names.end()) << self;
}

}  // namespace
}  // namespace qsp
