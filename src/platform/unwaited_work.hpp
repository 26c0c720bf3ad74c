// Work that nobody waits for: a thread that no one owns or joins, for a task
// that may end at any moment or never (a reader of a pipe that another
// process may hold open, a listener that runs as long as the process).
#pragma once

#include <functional>

namespace qsp {

// Starts `work` and returns at once; nothing waits for it. An exception that
// leaves `work` is written to stderr. On Windows the work runs on the
// system's thread pool: a std::thread of the MinGW build must not be
// detached once it may have ended (its thread library then hands the thread's
// record back while the ending thread still uses it, and a later thread can
// start with another's state). Throws Error when the work cannot be started.
void run_unwaited(std::function<void()> work);

// Runs a task that nobody waits for, here and now: an exception that leaves
// it has no one to go to and is written to stderr ("task failed: ...").
void run_reporting_failure(const std::function<void()>& task);

}  // namespace qsp
