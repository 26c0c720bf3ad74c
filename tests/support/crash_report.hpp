// What a test program knows of its own crash, written to stderr before it
// ends.
#pragma once

namespace qsp::test {

// From now on, an exception that no code of the process handles (on any
// thread) writes its code, the address and module it came from, the frames
// below it and the running test to stderr, and ends the process at once with
// the exception's code as its status. No debugger is started. Nothing on
// Linux, where the system reports the signal.
void report_crashes();

}  // namespace qsp::test
