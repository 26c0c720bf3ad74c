// Test builds only: the start-up benchmark's timeline. When QSP_TEST_TIMELINE
// names a file, each mark appends one line to it: the wall-clock time in
// microseconds since the epoch and the mark's name. The benchmark lines these
// up with the moment it started the program and with the page's own timings.
// The program itself has none of this.
#pragma once

#ifdef QSP_TEST_HOOKS

#include <string_view>

namespace qsp::startup_marks {

// Defined once, in the test build of the program (startup_marks.cpp); the
// window module marks through the program's copy.
void mark(std::string_view name);

}  // namespace qsp::startup_marks

#endif
