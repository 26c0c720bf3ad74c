// Linux guard: an flock()ed lock file marks the running instance and a Unix
// socket beside it, both in the user's runtime folder, receives the
// forwarded starts. No session bus is needed.
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qsp {
namespace {

std::string runtime_folder() {
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    if (rt != nullptr && *rt == '/') return rt;
    // Without a runtime folder: a private folder of this user under TMPDIR.
    const char* tmp = std::getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/qsp-runtime-" + std::to_string(getuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return dir;
    struct stat st {};
    // Refuse a folder that another user made for us.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return "";
    return dir;
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() + 1 > sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, for poll(); 0 when it has passed.
int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the events on fd until the deadline; false when they did not come.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        int left = ms_left(deadline);
        if (left == 0) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// Sends the whole of data on a non-blocking socket before the deadline.
bool write_all(int fd, const std::string& data, Clock::time_point deadline) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(fd, POLLOUT, deadline)) return false;
            continue;
        }
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the peer closes, giving up after RECEIVE_DEADLINE_MS; a message
// longer than MAX_FORWARDED_START_BYTES is cut off there.
ReceivedMessage read_message(int fd, std::string& out) {
    auto deadline = Clock::now() + std::chrono::milliseconds(RECEIVE_DEADLINE_MS);
    char buf[4096];
    while (out.size() < MAX_FORWARDED_START_BYTES) {
        if (!wait_for(fd, POLLIN, deadline)) return ReceivedMessage::Failed;
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, MAX_FORWARDED_START_BYTES - out.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ReceivedMessage::Failed;
        if (n == 0) return ReceivedMessage::Whole;
        out.append(buf, static_cast<size_t>(n));
    }
    // Exactly at the limit the peer may have closed right after.
    char extra;
    return wait_for(fd, POLLIN, deadline) && ::recv(fd, &extra, 1, MSG_DONTWAIT) == 0 ? ReceivedMessage::Whole
                                                                                      : ReceivedMessage::CutOff;
}

class LinuxSingleInstance final : public SingleInstance {
public:
    LinuxSingleInstance(int lock_fd, int listen_fd, std::string socket_path)
        : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

    ~LinuxSingleInstance() override {
        // Once listening, the detached listener lives as long as the process
        // and keeps the guard; otherwise the guard goes with this object.
        if (listening_) return;
        if (listen_fd_ >= 0) {
            ::unlink(socket_path_.c_str());
            ::close(listen_fd_);
        }
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }

    void listen(std::function<void(ForwardedStart)> on_start) override {
        if (listen_fd_ < 0 || listening_) return;
        listening_ = true;
        int fd = listen_fd_;
        std::thread([fd, on_start = std::move(on_start)] {
            for (;;) {
                int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    return;
                }
                ucred cred{};
                socklen_t len = sizeof cred;
                bool same_user = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
                std::string msg;
                ReceivedMessage got = same_user ? read_message(c, msg) : ReceivedMessage::Failed;
                ::close(c);
                if (std::optional<ForwardedStart> start = received_start(got, msg)) on_start(std::move(*start));
            }
        }).detach();
    }

private:
    int lock_fd_;
    int listen_fd_;
    std::string socket_path_;
    bool listening_ = false;
};

// Hands the start over within FORWARD_DEADLINE_MS, whatever the running
// instance does. The socket does not block: when the instance does not
// accept (it is stopped, or its queue is full) connect fails at once with
// EAGAIN and is tried again until the deadline, and so are the writes.
void forward(const std::string& socket_path, const ForwardedStart& start) {
    sockaddr_un addr{};
    if (!fill_address(socket_path, addr)) return;
    std::string msg = encode_forwarded_start(start);
    auto deadline = Clock::now() + std::chrono::milliseconds(FORWARD_DEADLINE_MS);
    while (ms_left(deadline) > 0) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (rc != 0 && errno == EINPROGRESS) {
            int err = 0;
            socklen_t len = sizeof err;
            rc = wait_for(fd, POLLOUT, deadline) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0
                     ? 0
                     : -1;
        }
        if (rc == 0) {
            write_all(fd, msg, deadline);
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
            return;
        }
        ::close(fd);
        // Not there yet (the instance may still be setting up its socket) or busy.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, ms_left(deadline))));
    }
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& identifier, const ForwardedStart& start) {
    std::string dir = runtime_folder();
    if (dir.empty()) return std::make_unique<LinuxSingleInstance>(-1, -1, "");
    std::string lock_path = dir + "/" + identifier + ".lock";
    std::string socket_path = dir + "/" + identifier + ".sock";

    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        // No lock can be taken: run without a guard rather than not at all.
        return std::make_unique<LinuxSingleInstance>(-1, -1, "");
    }
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_fd);
        forward(socket_path, start);
        return nullptr;
    }

    // The lock is ours: any socket file left is stale.
    ::unlink(socket_path.c_str());
    int listen_fd = -1;
    sockaddr_un addr{};
    if (fill_address(socket_path, addr)) {
        listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd >= 0) {
            mode_t old = ::umask(0077);
            bool ok =
                ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listen_fd, 16) == 0;
            ::umask(old);
            if (!ok) {
                ::close(listen_fd);
                listen_fd = -1;
            }
        }
    }
    return std::make_unique<LinuxSingleInstance>(lock_fd, listen_fd, socket_path);
}

ForwardedStart current_start() {
    ForwardedStart s;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    bool first = true;
    while (std::getline(in, arg, '\0')) {
        if (!first) s.args.push_back(arg);
        first = false;
    }
    std::error_code ec;
    s.cwd = std::filesystem::current_path(ec).string();
    return s;
}

}  // namespace qsp
