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
    // The installer gets none of this program's open files (its single-instance
    // lock among them) and a session of its own, so it outlives the program.
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&files);
    ::posix_spawn_file_actions_addclosefrom_np(&files, 3);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &files, &attributes, argv, environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&files);
    if (rc != 0) throw Error::os(rc);
}

}  // namespace qsp
