// Starting a verified self-update installer. Only a file whose signature
// verified is ever handed here.
#pragma once

#include <filesystem>

#include "lib/error.hpp"

namespace qsp {

enum class InstallerKind {
    Nsis,     // a Windows executable, run with "/P /UPDATE /R /ARGS <args>"
    Msi,      // a Windows installer package, run through msiexec
    Program,  // (not Windows) the file itself, started as a program
};

// Starts the installer and returns once it is started; the caller then ends
// the process. Throws Error when it cannot be started (the program keeps
// running).
void launch_update_installer(const std::filesystem::path& installer, InstallerKind kind);

}  // namespace qsp
