/*
 * Tests the installer's progress reporting. It covers how the pace setting is parsed from the
 * environment, the saturating time and byte arithmetic, the JSON payload of each "plugin-progress"
 * event, the delay between phase changes, and the throttled events of a download. A reporter from
 * new_progress_reporter sends every event through a Shell. The tests plug in HeadlessShell, or
 * TimedShell, which stamps each event so that delays can be measured. Each test sets
 * PROGRESS_PACE_ENV through an EnvGuard. Download tests open a transfer with
 * start_download_progress, feed counts to advance_download_progress and close it with
 * update_download_progress, sometimes moving last_report by hand to open or shut the reporting
 * interval.
 */
#include "installer/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/headless_shell.hpp"
#include "support/env_guard.hpp"

namespace qsp {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Remembers each event with the time it was emitted.
class TimedShell : public Shell {
public:
    // One recorded event; the time is taken inside emit under the lock, so stamps never decrease
    // along items_.
    struct Item {
        std::string name;
        std::string payload;
        Clock::time_point at;
    };
    // The lock keeps emit and items() exclusive, so a copy taken by items() never holds a
    // half-added item.
    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        items_.push_back({std::string(event), std::move(payload_json), Clock::now()});
    }
    void apply_window_theme(Theme) override {}
    void open_url(const std::string&) override {}
    // Aborting satisfies the noreturn contract, and any call ends the test program at once.
    [[noreturn]] void exit_process(int) override { std::abort(); }
    // Returns a copy made under the lock, so callers iterate without holding it.
    std::vector<Item> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    // Payloads in emission order, built from a single copy of the items.
    std::vector<std::string> payloads() const {
        std::vector<std::string> out;
        for (const auto& i : items()) out.push_back(i.payload);
        return out;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<Item> items_;
};

// Every emit throws and nothing is recorded, so a test can check that reporting contains shell
// failures.
class ThrowingShell : public TimedShell {
public:
    void emit(std::string_view, std::string) override { throw std::runtime_error("window gone"); }
};

// Only ASCII digits after at most one leading '+' are read; spaces, units, a '-', a decimal point
// or a second '+' give 0. A value one past UINT64_MAX, such as 18446744073709551616, also gives 0
// rather than wrapping, while leading zeros are accepted.
TEST(ProgressPace, ParsesOnlyPlainDecimalMilliseconds) {
    struct Case {
        const char* text;
        std::uint64_t ms;
    } cases[] = {
        {"", 0},
        {"250", 250},
        {"+250", 250},
        {"0250", 250},
        {"+", 0},
        {"-", 0},
        {" 250", 0},
        {"250 ", 0},
        {"250ms", 0},
        {"2.5", 0},
        {"-250", 0},
        {"++250", 0},
        {"0", 0},
        {"\xD9\xA3", 0},  // Arabic-Indic digit three
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 0},
        {"99999999999999999999999", 0},
    };
    // Streaming the quoted text names the failing case in the message.
    for (const auto& c : cases) EXPECT_EQ(parse_pace_ms(c.text), c.ms) << '"' << c.text << '"';
}

// The setting is read from the environment on each call, so a change between calls shows at once;
// an unset variable, a leading space and invalid bytes all yield a zero pace.
TEST(ProgressPace, IsReadAtEveryCall) {
    test::EnvGuard env;
    env.set(PROGRESS_PACE_ENV, nullptr);
    EXPECT_EQ(progress_pace().count(), 0u);
    env.set(PROGRESS_PACE_ENV, "120");
    EXPECT_EQ(progress_pace().count(), 120u);
    env.set(PROGRESS_PACE_ENV, " 100");
    EXPECT_EQ(progress_pace().count(), 0u);
    env.set(PROGRESS_PACE_ENV, "\xff\xfe");
    EXPECT_EQ(progress_pace().count(), 0u);
}

// saturating_nanoseconds turns a millisecond pace, times an optional factor, into nanoseconds
// clamped at the maximum. 1e13 ms is 1e19 ns, above the signed 64-bit limit of about 9.22e18, so
// it clamps. 4e12 ms alone is 4e18 ns and fits, but times 3 it is 1.2e19 and clamps. 250 ms times
// 3 is exactly 750 ms.
TEST(ProgressPace, ArithmeticSaturates) {
    EXPECT_EQ(saturating_nanoseconds(PaceDuration(UINT64_MAX)), std::chrono::nanoseconds::max());
    EXPECT_EQ(saturating_nanoseconds(PaceDuration(10'000'000'000'000ull)), std::chrono::nanoseconds::max());
    EXPECT_EQ(saturating_nanoseconds(PaceDuration(4'000'000'000'000ull), 3), std::chrono::nanoseconds::max());
    EXPECT_EQ(saturating_nanoseconds(PaceDuration(250), 3), std::chrono::milliseconds(750));
    EXPECT_EQ(saturating_nanoseconds(PaceDuration(0), 3), std::chrono::nanoseconds::zero());
    EXPECT_EQ(saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
    EXPECT_EQ(saturating_add(2, 3), 5u);
}

// Reports with no counts send JSON null for both; a nullopt total sends null. UINT64_MAX is
// written out as its full decimal value. Phases are spelled in camelCase.
TEST(ProgressReporter, EventsCarryTheCompactPayload) {
    test::EnvGuard env;
    env.set(PROGRESS_PACE_ENV, nullptr);
    auto shell = std::make_shared<HeadlessShell>();
    auto reporter = new_progress_reporter(shell, "com.example.glow");
    EXPECT_TRUE(shell->events().empty()) << "creating a reporter emits nothing";
    report_progress(*reporter, ProgressPhase::Preparing);
    report_progress(*reporter, ProgressPhase::Downloading, 5, std::nullopt);
    report_progress(*reporter, ProgressPhase::Downloading, UINT64_MAX, UINT64_MAX);
    report_progress(*reporter, ProgressPhase::WaitingForAdmin);
    const auto events = shell->events();
    ASSERT_EQ(events.size(), 4u);
    for (const auto& e : events) EXPECT_EQ(e.name, "plugin-progress");
    EXPECT_EQ(events[0].payload_json,
              R"({"pluginId":"com.example.glow","phase":"preparing","bytesReceived":null,"bytesTotal":null})");
    EXPECT_EQ(events[1].payload_json,
              R"({"pluginId":"com.example.glow","phase":"downloading","bytesReceived":5,"bytesTotal":null})");
    EXPECT_EQ(events[2].payload_json,
              R"({"pluginId":"com.example.glow","phase":"downloading","bytesReceived":18446744073709551615,)"
              R"("bytesTotal":18446744073709551615})");
    EXPECT_EQ(events[3].payload_json,
              R"({"pluginId":"com.example.glow","phase":"waitingForAdmin","bytesReceived":null,"bytesTotal":null})");
}

// With a 400 ms pace, a phase change waits until the pace has passed since the previous change,
// while a repeat of the current phase is sent at once.
TEST(ProgressReporter, OnlyPhaseChangesArePaced) {
    test::EnvGuard env;
    env.set(PROGRESS_PACE_ENV, "400");
    auto shell = std::make_shared<TimedShell>();
    auto reporter = new_progress_reporter(shell, "p");
    // Lower bounds are measured from just before the call that set the
    // previous phase: the change is remembered before its event goes out.
    Clock::time_point before[4];
    // The second Preparing is a repeat, so it does not reset the change time; that is why items[2]
    // is measured from before[0] and not from before[1].
    const ProgressPhase phases[] = {ProgressPhase::Preparing, ProgressPhase::Preparing, ProgressPhase::WaitingForAdmin,
                                    ProgressPhase::Removing};
    for (int i = 0; i < 4; ++i) {
        before[i] = Clock::now();
        report_progress(*reporter, phases[i]);
    }
    // Blocks until the pace has passed since the last change, here Removing.
    wait_for_pace(*reporter);
    const auto end = Clock::now();
    const auto items = shell->items();
    ASSERT_EQ(items.size(), 4u);
    // The first report goes out at once whatever the pace; a repeat does not wait.
    // (The bounds below 400 ms leave room for a loaded machine.)
    EXPECT_LT(items[0].at - before[0], 300ms);
    EXPECT_LT(items[1].at - before[1], 300ms);
    // Each change waits the pace after the previous change; so does the end.
    EXPECT_GE(items[2].at - before[0], 400ms);
    EXPECT_GE(items[3].at - before[2], 400ms);
    EXPECT_GE(end - before[3], 400ms);
}

// With no pace, even wait_for_pace before any phase returns at once. Each alternating report
// differs from the previous one, so all ten events are sent.
TEST(ProgressReporter, WithoutPaceNothingWaits) {
    test::EnvGuard env;
    env.set(PROGRESS_PACE_ENV, nullptr);
    auto shell = std::make_shared<TimedShell>();
    auto reporter = new_progress_reporter(shell, "p");
    const auto start = Clock::now();
    wait_for_pace(*reporter);  // no phase yet
    for (int i = 0; i < 5; ++i) {
        report_progress(*reporter, ProgressPhase::Verifying);
        report_progress(*reporter, ProgressPhase::Extracting);
    }
    wait_for_pace(*reporter);
    // Ten changes: any wait at all would add up to far more than this.
    EXPECT_LT(Clock::now() - start, 900ms);
    EXPECT_EQ(shell->items().size(), 10u);
}

// The pace is set after Preparing was reported, yet Verifying still waits 120 ms, so the delay
// comes from the pace read when the change is reported.
TEST(ProgressReporter, ChangedPaceTakesEffectAtTheNextChange) {
    test::EnvGuard env;
    env.set(PROGRESS_PACE_ENV, nullptr);
    auto shell = std::make_shared<TimedShell>();
    auto reporter = new_progress_reporter(shell, "p");
    const auto before = Clock::now();
    report_progress(*reporter, ProgressPhase::Preparing);
    env.set(PROGRESS_PACE_ENV, "120");
    report_progress(*reporter, ProgressPhase::Verifying);
    const auto items = shell->items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_GE(items[1].at - before, 120ms);
}

// Every emit throws; the test only reaches SUCCEED if reporting, starting, advancing and finishing
// a download all keep the exception inside.
TEST(ProgressReporter, AFailingShellNeverFailsTheAction) {
    test::EnvGuard env;
    env.set(PROGRESS_PACE_ENV, nullptr);
    auto reporter = new_progress_reporter(std::make_shared<ThrowingShell>(), "p");
    report_progress(*reporter, ProgressPhase::Preparing);
    auto download = start_download_progress(*reporter, 10);
    advance_download_progress(download, 10);
    update_download_progress(download);
    SUCCEED();
}

// Events: Preparing, the start (0 of unknown), one advance after the interval reopens, and the
// finish. With no total, update_download_progress reports the received count as the total as well.
TEST(DownloadProgress, UnknownTotalEndsWithTheReceivedCount) {
    test::EnvGuard env;
    env.set(PROGRESS_PACE_ENV, nullptr);
    auto shell = std::make_shared<TimedShell>();
    auto reporter = new_progress_reporter(shell, "p");
    report_progress(*reporter, ProgressPhase::Preparing);
    auto download = start_download_progress(*reporter, std::nullopt);
    download.last_report = Clock::now() + 1h;  // the interval cannot pass, however slow the machine
    for (int i = 0; i < 50; ++i) advance_download_progress(download, 1000);
    // Reopens the interval: after the 110 ms sleep the next advance sends an event, as the third
    // payload shows, carrying 50 × 1000 + 7 = 50007.
    download.last_report = Clock::now();
    std::this_thread::sleep_for(110ms);
    advance_download_progress(download, 7);
    update_download_progress(download);
    const auto payloads = shell->payloads();
    ASSERT_EQ(payloads.size(), 4u);
    EXPECT_EQ(payloads[1], R"({"pluginId":"p","phase":"downloading","bytesReceived":0,"bytesTotal":null})");
    EXPECT_EQ(payloads[2], R"({"pluginId":"p","phase":"downloading","bytesReceived":50007,"bytesTotal":null})");
    EXPECT_EQ(payloads[3], R"({"pluginId":"p","phase":"downloading","bytesReceived":50007,"bytesTotal":50007})");
}

// With a total of 300 and the interval shut, 100 bytes send nothing. Adding 250 makes 350, which
// passes the total and sends an event at once. The count is not clamped to the total, and the
// finish repeats the same counts.
TEST(DownloadProgress, KnownTotalReportsReachingItAtOnce) {
    test::EnvGuard env;
    env.set(PROGRESS_PACE_ENV, nullptr);
    auto shell = std::make_shared<TimedShell>();
    auto reporter = new_progress_reporter(shell, "p");
    auto download = start_download_progress(*reporter, 300);
    download.last_report = Clock::now() + 1h;  // only reaching the total can send an event
    advance_download_progress(download, 100);
    advance_download_progress(download, 250);  // passes the total: event
    update_download_progress(download);
    const auto payloads = shell->payloads();
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_EQ(payloads[0], R"({"pluginId":"p","phase":"downloading","bytesReceived":0,"bytesTotal":300})");
    EXPECT_EQ(payloads[1], R"({"pluginId":"p","phase":"downloading","bytesReceived":350,"bytesTotal":300})");
    EXPECT_EQ(payloads[2], R"({"pluginId":"p","phase":"downloading","bytesReceived":350,"bytesTotal":300})");
}

// A zero total never counts as reached, so the 5 bytes send nothing beyond the start's event.
// Counts saturate: UINT64_MAX − 1 plus 10 stays at UINT64_MAX.
TEST(DownloadProgress, ZeroTotalOnlyUsesTheIntervalAndCountsSaturate) {
    test::EnvGuard env;
    env.set(PROGRESS_PACE_ENV, nullptr);
    auto shell = std::make_shared<TimedShell>();
    auto reporter = new_progress_reporter(shell, "p");
    auto download = start_download_progress(*reporter, 0);
    advance_download_progress(download, 5);
    EXPECT_EQ(shell->items().size(), 1u) << "a zero total is never 'reached'";
    download.received = UINT64_MAX - 1;
    advance_download_progress(download, 10);
    EXPECT_EQ(download.received, UINT64_MAX);
}

// The start's event changes the phase from Preparing to Downloading, so it waits the 400 ms pace.
// Reaching the total and the finish are not paced and follow within 300 ms, giving four events in
// all.
TEST(DownloadProgress, OnlyTheFirstEventOfATransferIsPaced) {
    test::EnvGuard env;
    env.set(PROGRESS_PACE_ENV, "400");
    auto shell = std::make_shared<TimedShell>();
    auto reporter = new_progress_reporter(shell, "p");
    const auto before = Clock::now();
    report_progress(*reporter, ProgressPhase::Preparing);
    auto download = start_download_progress(*reporter, 10);
    const auto after_start = Clock::now();
    advance_download_progress(download, 10);
    update_download_progress(download);
    const auto items = shell->items();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_GE(items[1].at - before, 400ms);
    EXPECT_LT(Clock::now() - after_start, 300ms);
}

}  // namespace
}  // namespace qsp
