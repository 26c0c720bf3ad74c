// The program that runs the elevated work's script files on this system:
// Windows PowerShell on Windows; on Linux /bin/sh runs the stand-ins.
#pragma once

#include <string>
#include <vector>

namespace qsp {

enum class ScriptHost {
    WindowsPowerShell,  // the system's powershell.exe, hidden, without profile or execution policy
    PosixShell,         // /bin/sh
};

ScriptHost system_script_host();

// The program (by its full path) and the first arguments that run one script
// file with the system's host; the script's path and the script's own
// arguments follow. Throws Error when the system's folder of the host cannot
// be had.
struct ScriptHostCommand {
    std::string program;
    std::vector<std::string> args;
};
ScriptHostCommand script_host_command();

}  // namespace qsp
