// What self-update needs of the system: which downloads it takes for an
// installer, where the running program lies, and starting a verified
// installer. Only a file whose signature verified is ever handed here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace qsp {

enum class InstallerKind {
    Nsis,     // a Windows executable, run with "/P /UPDATE /R /ARGS <args>"
    Msi,      // a Windows installer package, run through msiexec
    Program,  // (not Windows) the file itself, started as a program
};

// The platform of the release feed's keys: "{os}-{arch}-{kind}" is tried
// first when the build records an installer kind, then "{os}-{arch}".
struct UpdateTarget {
    const char* os;    // "windows", "linux"
    const char* arch;  // "x86_64", "aarch64"
    const char* kind;  // the installer kind the build was packaged as ("nsis"), or ""
};
UpdateTarget update_target();

// The installer kind that the first bytes of a download show, or none when
// this system does not start such a file. Windows: "MZ" (an NSIS installer)
// and the compound-file signature D0 CF 11 E0 A1 B1 1A E1 (an MSI package);
// elsewhere: an ELF program or a "#!" script.
std::optional<InstallerKind> installer_kind(std::string_view head);

// The extension an installer of that kind is written with: ".exe", ".msi",
// ".run".
std::string installer_extension(InstallerKind kind);

// Whether installers packed in a zip archive can be unpacked by this build.
bool unpacks_zip_installers();

// The kind of a file unpacked from a zip archive when it is an installer
// for this system, or none. Windows: the extension is exactly "exe" or "msi";
// elsewhere: an ELF program or a "#!" script by its first bytes.
std::optional<InstallerKind> packed_installer_kind(const std::filesystem::path& file);

// The running program's own file. Throws Error when it cannot be found.
std::filesystem::path running_program_path();

// Starts the installer and returns once it is started; the caller then ends
// the program. Throws Error when it cannot be started (the program keeps
// running). `folder_mark` is the held owner mark of the folder the installer
// lies in: the installer shares it, so that no sweep takes the folder until
// both this program and the installer have ended (Linux: the installer
// inherits the locked mark; Windows: the installer's process is written
// into the mark, and a sweep keeps the folder while that process runs).
void launch_update_installer(const std::filesystem::path& installer, InstallerKind kind,
                             const files::OwnerMark& folder_mark);

}  // namespace qsp
