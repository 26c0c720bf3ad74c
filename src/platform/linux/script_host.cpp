/*
 * Linux runs scripts with the POSIX shell at /bin/sh, with no extra arguments.
 */
#include "platform/script_host.hpp"

namespace qsp {

ScriptHost system_script_host() { return ScriptHost::PosixShell; }

ScriptHostCommand script_host_command() { return {"/bin/sh", {}}; }

}  // namespace qsp
