// How a window brings back a page or a web view that it lost: the process
// that ran it ended (it crashed, ran out of memory, was killed), or a new
// view could not be made. Both window backends follow this one rule, so
// that a page that keeps ending is not started over and over:
//
// - the first loss: back at once;
// - a loss soon after the page came back: back after a pause of 1 s, then
//   2 s, 4 s and so on up to 60 s, where it stays while the losses go on;
// - a page that stays up for a good stretch (longer than the longest pause)
//   starts the count again.
//
// A new view that cannot be made counts as a loss too.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace qsp {

class ComebackRule {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::milliseconds FIRST_PAUSE{1000};
    static constexpr std::chrono::milliseconds LONGEST_PAUSE{60000};
    // A page that stayed up this long since it came back was a good one:
    // its next loss is a first loss again.
    static constexpr std::chrono::milliseconds GOOD_STRETCH{120000};
    static_assert(GOOD_STRETCH > LONGEST_PAUSE, "a pause never counts as a good stretch");

    // Times come from `clock` (the steady clock unless a test sets one).
    explicit ComebackRule(Clock clock = &std::chrono::steady_clock::now);

    // The page was lost now: how long to wait before bringing it back
    // (zero: at once). The page counts as back once that pause is over.
    std::chrono::milliseconds lost();

    // How many losses in a row came soon after the one before (0 after a
    // first loss).
    unsigned losses_in_a_row() const { return in_a_row_; }

private:
    Clock clock_;
    bool lost_before_ = false;
    // When the page came back (or comes back) after its last loss.
    std::chrono::steady_clock::time_point back_at_{};
    unsigned in_a_row_ = 0;
};

// "at once", "in 1 s", "in 60 s": when a page comes back after `pause`.
std::string comeback_when(std::chrono::milliseconds pause);

// The line on standard error for a lost page or view: "Window main: <what>;
// the page comes back <when>", where `what` says what ended and why (the
// reason its web engine gives).
std::string comeback_line(std::string_view window, std::string_view what, std::chrono::milliseconds pause);

}  // namespace qsp
