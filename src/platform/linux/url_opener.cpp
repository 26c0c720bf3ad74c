// Linux URL opener: the desktop's default handler through xdg-open, started
// without a shell; the address is one argument and never interpreted.
#include "platform/url_opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/error.hpp"
#include "platform/own_environment.hpp"

namespace qsp {
namespace {

void spawn_detached(const char* program, const std::string& arg) {
    pid_t pid = 0;
    std::string a0 = program;
    std::string a1 = arg;
    char* argv[] = {a0.data(), a1.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> env = environment_for_children();
    int rc = posix_spawnp(&pid, program, &fa, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw Error("Failed to open " + arg + " with " + program, Error::os(rc));
    // Reap the handler when it ends so no zombie stays behind.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
}

}  // namespace

void open_with_default_handler(const std::string& url) { spawn_detached("xdg-open", url); }

bool is_absolute_local_path(const std::string& path) {
    return !path.empty() && path.front() == '/' && path.find('\0') == std::string::npos;
}

void reveal_in_file_manager(const std::string& path) {
    namespace fs = std::filesystem;
    if (!is_absolute_local_path(path)) throw Error("Failed to reveal " + path + ": not an absolute local path");
    std::error_code ec;
    fs::path p(path);
    if (!fs::exists(p, ec)) throw Error("Failed to reveal " + path + ": no such file or folder");
    fs::path folder = p.has_parent_path() && p != p.root_path() ? p.parent_path() : p;
    spawn_detached("xdg-open", folder.string());
}

}  // namespace qsp
