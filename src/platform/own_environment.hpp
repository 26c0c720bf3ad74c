// Variables that the program puts into its own environment for a library it
// loads (the window toolkit, the web engine), which the programs it starts
// (a browser opened for a link, an installer, a worker) must not inherit.
#pragma once

#include <vector>

namespace qsp {

// Sets the variable unless it is set already: a value of the user's own stays
// and is inherited as before. Changes the environment, so it is called while
// the process has no other thread.
void set_own_environment_variable(const char* name, const char* value);

// The environment for a program that this process starts: the process's own
// without the variables that set_own_environment_variable put in. The entries
// are those of the process's environment; the list ends with a null entry.
std::vector<char*> environment_for_children();

}  // namespace qsp
