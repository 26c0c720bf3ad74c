#include "shell/comeback.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace qsp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// The rule on a clock that the test sets.
class ComebackRuleOnAClock : public ::testing::Test {
protected:
    ComebackRule rule_{[this] { return now_; }};
    steady_clock::time_point now_ = steady_clock::time_point{} + std::chrono::hours(1);

    // Waits the pause, stays up for `up`, and is lost again: the next pause.
    milliseconds lost_after(milliseconds pause, milliseconds up) {
        now_ += pause + up;
        return rule_.lost();
    }
};

TEST_F(ComebackRuleOnAClock, PausesDoubleUpToTheCapWhileThePageKeepsEnding) {
    // Each row: how long the page stayed up after it came back, and the
    // pause before it comes back again.
    struct Step {
        milliseconds up;
        milliseconds pause;
    };
    const std::vector<Step> steps = {
        {milliseconds(0), seconds(1)},    // lost again at once
        {milliseconds(300), seconds(2)},  // up for a moment
        {seconds(5), seconds(4)},         // up for a few seconds
        {milliseconds(0), seconds(8)},    // lost again at once
        {seconds(100), seconds(16)},      // up for less than the good stretch
        {milliseconds(0), seconds(32)},   // lost again at once
        {milliseconds(0), seconds(60)},   // the cap
        {milliseconds(0), seconds(60)},   // and it holds,
        {seconds(119), seconds(60)},      // also just short of the good stretch
        {milliseconds(10), seconds(60)},  // and after it
    };
    milliseconds pause = rule_.lost();
    EXPECT_EQ(pause, milliseconds(0)) << "the first loss comes back at once";
    unsigned row = 0;
    for (const Step& step : steps) {
        pause = lost_after(pause, step.up);
        EXPECT_EQ(pause, step.pause) << "row " << row;
        EXPECT_EQ(rule_.losses_in_a_row(), row + 1) << "row " << row;
        ++row;
    }
}

TEST_F(ComebackRuleOnAClock, AGoodStretchStartsTheCountAgain) {
    milliseconds pause = rule_.lost();
    for (int i = 0; i < 8; ++i) pause = lost_after(pause, milliseconds(0));
    ASSERT_EQ(pause, seconds(60));
    // Up for the good stretch after the longest pause: a first loss again,
    // and the doubling starts from the beginning.
    EXPECT_EQ(lost_after(pause, ComebackRule::GOOD_STRETCH), milliseconds(0));
    EXPECT_EQ(rule_.losses_in_a_row(), 0u);
    EXPECT_EQ(lost_after(milliseconds(0), seconds(1)), seconds(1));
    EXPECT_EQ(lost_after(seconds(1), seconds(1)), seconds(2));
}

TEST_F(ComebackRuleOnAClock, RemakesThatFailCountAsLossesAndNeverResetTheCount) {
    milliseconds pause = rule_.lost();
    // The view cannot be made again, each failure as soon as it is tried:
    // the pauses double as for any loss.
    std::vector<milliseconds> pauses;
    for (int i = 0; i < 9; ++i) {
        pause = lost_after(pause, milliseconds(0));
        pauses.push_back(pause);
    }
    const std::vector<milliseconds> expected = {seconds(1),  seconds(2),  seconds(4),  seconds(8), seconds(16),
                                                seconds(32), seconds(60), seconds(60), seconds(60)};
    EXPECT_EQ(pauses, expected);
    // A failure reported during a pause (before the page came back) is soon
    // too.
    now_ += seconds(1);
    EXPECT_EQ(rule_.lost(), seconds(60));
}

TEST(ComebackLine, SaysWhatEndedAndWhenThePageComesBack) {
    struct Case {
        milliseconds pause;
        const char* when;
    };
    const Case cases[] = {
        {milliseconds(0), "at once"},   {seconds(1), "in 1 s"},   {seconds(4), "in 4 s"},
        {milliseconds(1500), "in 2 s"}, {seconds(60), "in 60 s"},
    };
    for (const Case& c : cases) EXPECT_EQ(comeback_when(c.pause), c.when);
    EXPECT_EQ(comeback_line("main", "the web process ended (crashed)", seconds(4)),
              "Window main: the web process ended (crashed); the page comes back in 4 s");
}

}  // namespace
}  // namespace qsp
