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

#include <string_view>

namespace qsp {

// The Windows PowerShell texts (ASCII, line feeds, no byte-order mark).
namespace powershell {
extern const std::string_view LAUNCH_SCRIPT;
extern const std::string_view INSTALL_WORKER_SCRIPT;
extern const std::string_view REMOVE_WORKER_SCRIPT;
}  // namespace powershell

// The Linux stand-ins, run by /bin/sh with the same arguments and leaving the
// same files (the error file with a byte-order mark and CRLF, as Windows
// PowerShell writes it). Only these texts read the test hooks:
//   QSP_TEST_ELEVATION   (launcher) unset or "approve": the prompt is
//                        approved; "cancel": declined; "fail:<message>":
//                        the elevated start fails with <message>.
//   QSP_TEST_WORKER_FAIL (workers) the install worker fails at the named
//                        step: "create-folder", "clear-backup", "move-aside",
//                        "copy" (after a partial copy) or "remove-backup";
//                        the remove worker fails at "remove".
namespace posix_standin {
extern const std::string_view LAUNCH_SCRIPT;
extern const std::string_view INSTALL_WORKER_SCRIPT;
extern const std::string_view REMOVE_WORKER_SCRIPT;
}  // namespace posix_standin

inline constexpr const char* TEST_ELEVATION_ENV = "QSP_TEST_ELEVATION";
inline constexpr const char* TEST_WORKER_FAIL_ENV = "QSP_TEST_WORKER_FAIL";

// The texts this build writes.
#ifdef _WIN32
namespace active_scripts = powershell;
#else
namespace active_scripts = posix_standin;
#endif
inline const std::string_view& LAUNCH_SCRIPT = active_scripts::LAUNCH_SCRIPT;
inline const std::string_view& INSTALL_WORKER_SCRIPT = active_scripts::INSTALL_WORKER_SCRIPT;
inline const std::string_view& REMOVE_WORKER_SCRIPT = active_scripts::REMOVE_WORKER_SCRIPT;

}  // namespace qsp
