#include "shell/comeback.hpp"

#include <algorithm>
#include <utility>

namespace qsp {

ComebackRule::ComebackRule(Clock clock) : clock_(std::move(clock)) {}

std::chrono::milliseconds ComebackRule::lost() {
    const auto now = clock_();
    // Soon: the page had not yet stayed up for a good stretch since it came
    // back (a loss during a pause, as a remake that fails, is soon too).
    const bool soon = lost_before_ && now - back_at_ < GOOD_STRETCH;
    lost_before_ = true;
    in_a_row_ = soon ? in_a_row_ + 1 : 0;
    std::chrono::milliseconds pause{0};
    if (in_a_row_ > 0) {
        pause = FIRST_PAUSE;
        for (unsigned i = 1; i < in_a_row_ && pause < LONGEST_PAUSE; ++i) pause *= 2;
        pause = std::min(pause, LONGEST_PAUSE);
    }
    back_at_ = now + pause;
    return pause;
}

std::string comeback_when(std::chrono::milliseconds pause) {
    if (pause <= std::chrono::milliseconds::zero()) return "at once";
    // Pauses are whole seconds; a part of one is rounded up.
    const auto seconds = (pause.count() + 999) / 1000;
    return "in " + std::to_string(seconds) + " s";
}

std::string comeback_line(std::string_view window, std::string_view what, std::chrono::milliseconds pause) {
    std::string line = "Window ";
    line += window;
    line += ": ";
    line += what;
    line += "; the page comes back ";
    line += comeback_when(pause);
    return line;
}

}  // namespace qsp
