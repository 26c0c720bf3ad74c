#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

#include "platform/update_installer.hpp"

extern char** environ;

namespace qsp {

void launch_update_installer(const std::filesystem::path& installer, InstallerKind kind) {
    if (kind != InstallerKind::Program) throw Error("invalid updater binary format");
    // Owner only: the file sits in a folder that only this user can read.
    if (::chmod(installer.c_str(), 0700) != 0) throw Error::from_errno();
    std::string path = installer.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) throw Error::os(rc);
}

}  // namespace qsp
