// The environment variables through which tests choose what the Linux
// stand-ins of the elevated worker simulate. Only test programs read them
// (tests/support/simulate_standin.cpp installs the reader); the shipped
// program ignores them.
#pragma once

namespace qsp {

// "approve" (also when unset or empty), "cancel" or "fail:<message>".
inline constexpr const char* TEST_ELEVATION_ENV = "QSP_TEST_ELEVATION";
// The worker step that fails (see worker_scripts.hpp); unset: none.
inline constexpr const char* TEST_WORKER_FAIL_ENV = "QSP_TEST_WORKER_FAIL";

}  // namespace qsp
