/*
 * Starts a program with its standard output and error each sent into a pipe of its own and gives
 * the read ends to the caller as ChildPipe objects. ChildProcess owns the process id and both
 * pipes; the caller may take the pipes and drain them with read_to_end, while wait or try_wait
 * reaps the child and caches its exit code. A ChildProcess that is moved from, reset or destroyed
 * before reaping hands its child to a detached thread for the final waitpid.
 */
#include "platform/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "base/error.hpp"
#include "platform/own_environment.hpp"

namespace qsp {

std::string ChildPipe::read_to_end() noexcept {
    std::string out;
    if (!valid()) return out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(static_cast<int>(handle_.get()), buf, sizeof buf);
        if (n > 0) {
            try {
                out.append(buf, static_cast<std::size_t>(n));
            } catch (...) {
                // If growing the string fails, reading stops; what was read so far is still
                // returned and the pipe is still closed.
                break;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // end of stream, or a read error: keep what was read
    }
    close();
    return out;
}

namespace {
struct FdPair {
    int read = -1;
    int write = -1;
    ~FdPair() {
        if (read != -1) ::close(read);
        if (write != -1) ::close(write);
    }
};

// Both ends are owned by the FdPair from here on, so any later throw in start closes them.
void make_pipe(FdPair& p) {
    int fds[2];
    // O_CLOEXEC: neither end leaks into any other child; the child's own ends
    // are dup2'ed onto 1 and 2, which clears the flag on the copies only.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Error::from_errno();
    p.read = fds[0];
    p.write = fds[1];
}
}  // namespace

ChildProcess ChildProcess::start(const std::string& program, const std::vector<std::string>& args) {
    FdPair out, err;
    make_pipe(out);
    make_pipe(err);

    std::vector<std::string> argv_store;
    argv_store.reserve(args.size() + 1);
    argv_store.push_back(program);
    for (const auto& a : args) argv_store.push_back(a);
    std::vector<char*> argv;
    // The pointers point into argv_store, which must stay alive and unchanged until posix_spawnp
    // returns.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) throw Error::os(rc);
    struct ActionsGuard {
        posix_spawn_file_actions_t* a;
        ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
    } guard{&actions};
    int rc = posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    if (rc != 0) throw Error::os(rc);

    pid_t pid = -1;
    std::vector<char*> env = environment_for_children();
    // The p variant searches PATH when program has no slash; attributes are left at their defaults
    // and the environment comes from environment_for_children.
    rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
    if (rc != 0) throw Error::os(rc);

    ChildProcess child;
    child.process_ = pid;
    // Setting the FdPair's read end to -1 keeps its destructor from closing the descriptor now
    // owned by the ChildPipe.
    child.stdout_ = ChildPipe(std::exchange(out.read, -1));
    child.stderr_ = ChildPipe(std::exchange(err.read, -1));
    return child;  // the write ends close with `out` and `err`
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(std::exchange(other.process_, -1)),
      thread_(std::exchange(other.thread_, -1)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        close_handles();
        process_ = std::exchange(other.process_, -1);
        thread_ = std::exchange(other.thread_, -1);
        exit_code_ = std::exchange(other.exit_code_, std::nullopt);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { close_handles(); }

ChildPipe ChildProcess::take_stdout() noexcept { return std::move(stdout_); }
ChildPipe ChildProcess::take_stderr() noexcept { return std::move(stderr_); }

namespace {
// Maps a waitpid status to one number: a normal exit gives its code, and a child ended by signal 9
// gives 128 + 9 = 137.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}
}  // namespace

std::optional<int> ChildProcess::try_wait() {
    if (exit_code_) return exit_code_;
    // Reaping sets process_ to -1 and fills exit_code_, so a second call returns the cached code;
    // only a moved-from or unstarted object reaches this throw.
    if (process_ == -1) throw Error::os(ECHILD);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(static_cast<pid_t>(process_), &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) throw Error::from_errno();
    // WNOHANG makes waitpid return 0 while the child still runs.
    if (r == 0) return std::nullopt;
    exit_code_ = decode_status(status);
    process_ = -1;
    return exit_code_;
}

int ChildProcess::wait() {
    if (exit_code_) return *exit_code_;
    if (process_ == -1) throw Error::os(ECHILD);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(static_cast<pid_t>(process_), &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) throw Error::from_errno();
    exit_code_ = decode_status(status);
    process_ = -1;
    return *exit_code_;
}

// Closing the pipes first lets a child blocked on writing get an error instead of waiting on a
// reader that is gone.
void ChildProcess::close_handles() noexcept {
    stdout_.close();
    stderr_.close();
    if (process_ != -1) {
        // Not stopped; reaped in the background so that it leaves no zombie.
        const auto pid = static_cast<pid_t>(process_);
        process_ = -1;
        try {
            std::thread([pid] {
                int status;
                // Retries only on EINTR; any other failure ends the thread quietly.
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            }).detach();
        } catch (...) {}
    }
}

std::string path_argument(const std::filesystem::path& path) { return path.string(); }

}  // namespace qsp
