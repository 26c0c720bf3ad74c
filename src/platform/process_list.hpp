// One snapshot of the names of the running processes.
#pragma once

#include <string>
#include <vector>

namespace qsp {

// The names of the processes running now, in the order the system lists
// them. A process may contribute more than one name (on Linux its short
// command name and the file name of its program); callers compare names.
// A process that ends while the list is read is skipped. Throws Error when
// the list itself cannot be read.
std::vector<std::string> running_process_names();

}  // namespace qsp
