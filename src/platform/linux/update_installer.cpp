#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/own_environment.hpp"
#include "platform/update_installer.hpp"

namespace qsp {

UpdateTarget update_target() {
#if defined(__aarch64__)
    return {"linux", "aarch64", ""};
#else
    return {"linux", "x86_64", ""};
#endif
}

std::optional<InstallerKind> installer_kind(std::string_view head) {
    // A native program or a script with an interpreter line.
    if (head.starts_with("\x7F"
                         "ELF") ||
        head.starts_with("#!"))
        return InstallerKind::Program;
    return std::nullopt;
}

std::string installer_extension(InstallerKind) { return ".run"; }

bool unpacks_zip_installers() { return true; }

std::optional<InstallerKind> packed_installer_kind(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    char head[4] = {};
    in.read(head, sizeof head);
    return installer_kind(std::string_view(head, static_cast<std::size_t>(in.gcount())));
}

std::filesystem::path running_program_path() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw Error(ec.message());
    return self;
}

void launch_update_installer(const std::filesystem::path& installer, InstallerKind kind,
                             const files::OwnerMark& folder_mark) {
    if (kind != InstallerKind::Program) throw Error("invalid updater binary format");
    // Owner only: the file sits in a folder that only this user can read.
    if (::chmod(installer.c_str(), 0700) != 0) throw Error::from_errno();
    std::string path = installer.string();
    char* argv[] = {path.data(), nullptr};
    // The installer gets none of this program's open files (its single-instance
    // lock among them) but its folder's mark, whose lock it then shares: the
    // lock lasts until both have ended. It runs in a session of its own, so
    // it outlives the program.
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&files);
    int first_closed = 3;
    if (folder_mark.held()) {
        const int mark = static_cast<int>(folder_mark.native_handle());
        const int in_child = mark == 3 ? 4 : 3;
        ::posix_spawn_file_actions_adddup2(&files, mark, in_child);
        first_closed = in_child + 1;
    }
    ::posix_spawn_file_actions_addclosefrom_np(&files, first_closed);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    std::vector<char*> env = environment_for_children();
    int rc = ::posix_spawn(&pid, path.c_str(), &files, &attributes, argv, env.data());
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&files);
    if (rc != 0) throw Error::os(rc);
}

}  // namespace qsp
