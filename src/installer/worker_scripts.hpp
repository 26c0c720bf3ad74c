// The scripts of the elevated work, as constant texts written byte for byte
// into the elevation folder of each run: "launch.ps1" (restarts the worker
// elevated) and "worker.ps1" (the install or the remove worker).
//
// Arguments by position:
//   launcher:       worker path, then the worker's arguments
//   install worker: source, installRoot, bundleName, marker
//   remove worker:  installRoot, bundleName, marker
// The worker creates the marker first; a failed install leaves its message
// in marker + ".error"; the old bundle is kept as "<bundle>.qsp-backup"
// while the new one is copied.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/script_host.hpp"

namespace qsp {

// The Windows PowerShell texts (ASCII, line feeds, no byte-order mark).
namespace powershell {
extern const std::string_view LAUNCH_SCRIPT;
extern const std::string_view INSTALL_WORKER_SCRIPT;
extern const std::string_view REMOVE_WORKER_SCRIPT;
}  // namespace powershell

// The Linux stand-ins, run by /bin/sh with the same arguments and leaving the
// same files (the error file with a byte-order mark and CRLF, as Windows
// PowerShell writes it). They read nothing from the environment; each holds
// one settings line that a simulation may fill in (script_with_simulation):
//   launcher: simulated_prompt=approve   the prompt is approved; "cancel":
//                                        declined; "fail:<message>": the
//                                        elevated start fails with <message>.
//   workers:  simulated_failure=         the install worker fails at the
//                                        named step: "create-folder",
//                                        "clear-backup", "move-aside", "copy"
//                                        (after a partial copy) or
//                                        "remove-backup"; the remove worker
//                                        fails at "remove".
namespace posix_standin {
extern const std::string_view LAUNCH_SCRIPT;
extern const std::string_view INSTALL_WORKER_SCRIPT;
extern const std::string_view REMOVE_WORKER_SCRIPT;
}  // namespace posix_standin

// What the stand-ins simulate for one elevated run.
struct StandInSimulation {
    std::string prompt = "approve";
    std::string worker_failure;  // empty: no step fails
};

// Where the elevated runner gets the simulation of each run. The shipped
// program installs no source, so its stand-ins always approve and never
// fail; test programs install one at start-up. An empty function removes it.
// Gives the source installed before.
using StandInSimulationSource = std::function<StandInSimulation()>;
StandInSimulationSource set_stand_in_simulation_source(StandInSimulationSource source);

// `script` with the simulation written into its settings line (the value
// single-quoted for /bin/sh); unchanged without a simulation, and for a text
// without such a line (the PowerShell scripts).
std::string script_with_simulation(std::string_view script, const std::optional<StandInSimulation>& simulation);

// The text to write for one run of `script`: script_with_simulation with the
// installed source's simulation, or the script unchanged when none is
// installed.
std::string script_for_run(std::string_view script);

// The texts this program writes: those of the system's script host
// (platform/script_host.hpp), chosen once at start-up.
inline const std::string_view& LAUNCH_SCRIPT =
    system_script_host() == ScriptHost::WindowsPowerShell ? powershell::LAUNCH_SCRIPT : posix_standin::LAUNCH_SCRIPT;
inline const std::string_view& INSTALL_WORKER_SCRIPT = system_script_host() == ScriptHost::WindowsPowerShell
                                                           ? powershell::INSTALL_WORKER_SCRIPT
                                                           : posix_standin::INSTALL_WORKER_SCRIPT;
inline const std::string_view& REMOVE_WORKER_SCRIPT = system_script_host() == ScriptHost::WindowsPowerShell
                                                          ? powershell::REMOVE_WORKER_SCRIPT
                                                          : posix_standin::REMOVE_WORKER_SCRIPT;

}  // namespace qsp
