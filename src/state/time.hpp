// UTC times as RFC 3339 text, as stored in the state files.
#pragma once

#include <chrono>
#include <string>

namespace qsp {

// "YYYY-MM-DDTHH:MM:SS", then a fraction only when the time has one (3
// digits for whole milliseconds, 6 for whole microseconds, else 9), then
// "+00:00" (never "Z").
std::string format_rfc3339_utc(std::chrono::system_clock::time_point time);

// The current time in that form.
std::string now_rfc3339_utc();

}  // namespace qsp
