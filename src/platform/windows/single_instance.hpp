// The Windows guard's names, for its tests.
#pragma once

#include <string>

namespace qsp::win {

// The pipe through which second starts reach the running instance: one per
// application identifier, user and session.
std::wstring single_instance_pipe_name(const std::string& identifier);

}  // namespace qsp::win
