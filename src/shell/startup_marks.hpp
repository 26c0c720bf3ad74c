// Test builds only: the start-up benchmark's timeline. When QSP_TEST_TIMELINE
// names a file, each mark appends one line to it: the wall-clock time in
// microseconds since the epoch and the mark's name. The benchmark lines these
// up with the moment it started the program and with the page's own timings.
// The program itself has none of this.
#pragma once

#ifdef QSP_TEST_HOOKS

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace qsp::startup_marks {

inline void mark(std::string_view name) {
    static const char* const path = std::getenv("QSP_TEST_TIMELINE");
    if (path == nullptr || *path == '\0') return;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::ofstream out(path, std::ios::app);
    out << us << ' ' << name << '\n';
}

}  // namespace qsp::startup_marks

#endif
