// Shared by the tests that run the real program in a real window: starting
// and stopping its process group, one Xvfb server per test process, and the
// control socket through which the test build of the program is driven.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "state/json.hpp"
#include "support/sandbox.hpp"
#include "support/waits.hpp"

extern "C" char** environ;

namespace qsp::test {

// Starts argv[0] in a process group of its own, with this process's
// environment plus extra_env (KEY=value, replacing a same-named entry); its
// output goes to out_file when one is given. Only keep_fd stays open.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                   const std::filesystem::path& out_file = {}, int keep_fd = -1) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& kv : extra_env) {
        std::string key = kv.substr(0, kv.find('='));
        std::erase_if(env, [&](const std::string& s) { return s.rfind(key + "=", 0) == 0; });
        env.push_back(kv);
    }
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // nothing outlives the test
        if (!out_file.empty()) {
            int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
        }
        for (int fd = 3; fd < 256; ++fd) {
            if (fd != keep_fd) ::close(fd);
        }
        std::vector<char*> a, e;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    return pid;
}

// Waits for the process to end; nullopt when it has not ended in time.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

inline void stop_group(pid_t pid) {
    using namespace std::chrono_literals;
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    if (!wait_exit(pid, 3000ms)) {
        kill(-pid, SIGKILL);
        wait_exit(pid, 3000ms);
    }
}

// A process running now: its parent and its name, as /proc/<pid>/stat
// gives them (the name cut to 15 bytes).
struct RunningProcess {
    pid_t parent = 0;
    std::string name;
};

// Every process running now, by its number.
inline std::map<pid_t, RunningProcess> running_processes() {
    std::map<pid_t, RunningProcess> out;
    for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator("/proc")) {
        const pid_t pid = std::atoi(e.path().filename().c_str());
        if (pid <= 0) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "<pid> (<name>) <state> <parent> ...": the name may hold blanks
        // and parentheses itself.
        const std::size_t open = line.find('(');
        const std::size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
        RunningProcess p;
        p.name = line.substr(open + 1, close - open - 1);
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + close + 2, "%c %d", &state, &parent) != 2) continue;
        p.parent = parent;
        out.emplace(pid, std::move(p));
    }
    return out;
}

// One X server for the whole test process; name() is empty when it did not
// start.
class Display {
public:
    static const std::string& name() {
        static Display d;
        return d.name_;
    }

private:
    Display() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = spawn(
            {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
            {}, sandbox_root() / "xvfb.log", fds[1]);
        ::close(fds[1]);
        std::string num;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        const int limit_ms = static_cast<int>(std::chrono::milliseconds(HANG_LIMIT).count());
        while (::poll(&p, 1, limit_ms) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') num += c;
        ::close(fds[0]);
        if (!num.empty()) name_ = ":" + num;
    }
    ~Display() { stop_group(pid_); }
    pid_t pid_ = -1;
    std::string name_;
};

// A stream socket connected to the Unix socket at `socket_path` (`flags`
// such as SOCK_NONBLOCK added to its type); -1 when the connection is
// refused, as it is when the listener's queue is full.
inline int connect_unix(const std::string& socket_path, int flags = 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request over the program's control socket and its answer;
// {"ok": false, "error": ...} when there is no socket or no JSON answer.
inline Json control(const std::filesystem::path& socket_path, const Json& request) {
    const int fd = connect_unix(socket_path.string());
    if (fd < 0) return Json{{"ok", false}, {"error", "no control socket"}};
    std::string line = request.dump() + "\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(HANG_LIMIT).count())) > 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    Json j = Json::parse(reply, nullptr, false);
    return j.is_discarded() ? Json{{"ok", false}, {"error", "bad reply: " + reply}} : j;
}

// Connects to a listening Unix socket until its queue of pending
// connections is full, or `limit` connections are waiting: the sockets of
// the waiting connections, for the caller to close.
inline std::vector<int> fill_connection_queue(const std::string& socket_path, std::size_t limit = 1000) {
    std::vector<int> queued;
    while (queued.size() < limit) {
        const int fd = connect_unix(socket_path, SOCK_NONBLOCK);
        if (fd < 0) break;
        queued.push_back(fd);
    }
    return queued;
}

}  // namespace qsp::test
