// Start-up and the application shell: run_app and the hooks it registers.
#pragma once

#include <string>
#include <vector>

#include "platform/desktop_shell.hpp"

namespace qsp {

// Builds the shell and runs its event loop; the process ends inside.
[[noreturn]] void run_app();

// The setup hook: gives the window "main" the stored theme ("system" when
// the settings cannot be read). Always succeeds.
void setup_app(DesktopShell& app);

// Gives the window "main" a theme; a missing window or a refusal is ignored.
void apply_window_theme(DesktopShell& app, Theme theme);

// The single-instance callback: unminimizes, shows and focuses "main"; the
// second start's arguments and working folder are not used.
void focus_main_window(DesktopShell& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace qsp
