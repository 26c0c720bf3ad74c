// The command road: a page call by name, decoded and run as a task.
#pragma once

#include "shell/page_call.hpp"

namespace qsp {

// Starts the command as a task and returns true, or returns false for a
// name that is not in the table (the shell then rejects the call with
// "Command {} not found"). Never blocks.
bool dispatch_command(CommandCall call);

}  // namespace qsp
