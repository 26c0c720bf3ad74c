// Self-update in the real program: started under its own Xvfb server, the
// test build pointed at a release feed on 127.0.0.1 and a throw-away signing
// key. Once the verified installer has started, the program ends through its
// normal exit path (the windows close, the event loop ends) with code 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_update/minisign_keys.hpp"
#include "state/json.hpp"
#include "support/http_server.hpp"
#include "support/sandbox.hpp"
#include "support/tls_ca.hpp"

extern "C" char** environ;

namespace qsp {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, const fs::path& out_file,
            int keep_fd = -1) {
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
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        for (int f = 3; f < 256; ++f) {
            if (f != keep_fd) ::close(f);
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

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

void stop_group(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    if (!wait_exit(pid, 3000ms)) {
        kill(-pid, SIGKILL);
        wait_exit(pid, 3000ms);
    }
}

// An X server for this test process.
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = spawn(
            {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
            {}, test::sandbox_root() / "xvfb-update.log", fds[1]);
        ::close(fds[1]);
        std::string num;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') num += c;
        ::close(fds[0]);
        if (!num.empty()) name = ":" + num;
    }
    ~Xvfb() { stop_group(pid_); }
    std::string name;

private:
    pid_t pid_ = -1;
};

Json control(const fs::path& socket_path, const Json& request) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return Json{{"ok", false}};
    }
    std::string line = request.dump() + "\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 30000) > 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    Json j = Json::parse(reply, nullptr, false);
    return j.is_discarded() ? Json{{"ok", false}, {"error", reply}} : j;
}

TEST(SelfUpdateWindow, AStartedInstallerEndsTheProgramThroughItsExitPath) {
    Xvfb display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    const fs::path dir = test::make_temp_dir("self-update-window");
    const fs::path control_socket = dir / "control.sock";
    const fs::path log = dir / "program.log";
    const fs::path marker = dir / "installer-ran";

    test::MinisignKey key;
    test::HttpServer server(test::HttpServer::Scheme::Https);
    const std::string installer = "#!/bin/sh\nprintf %s \"$0\" > '" + marker.string() + "'\n";
    server.route("/download/setup", installer, "application/octet-stream");
    server.route("/updates/latest.json", Json{{"version", "0.6.0"},
                                              {"url", server.url("/download/setup")},
                                              {"signature", key.sign(installer, "version:0.6.0")}}
                                             .dump());

    pid_t pid =
        spawn({QSP_TEST_PROGRAM_PATH},
              {"DISPLAY=" + display.name, "QSP_TEST_CONTROL=" + control_socket.string(),
               "QSP_TEST_UPDATE_FEED=" + server.url("/updates/latest.json"),
               "QSP_TEST_UPDATE_KEY=" + key.public_key_b64(), "QSP_TEST_CA_FILE=" + test::test_tls().ca_cert.string(),
               "NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "WAYLAND_DISPLAY="},
              log);
    struct Stop {
        pid_t pid;
        ~Stop() { stop_group(pid); }
    } stop{pid};
    auto read_log = [&] { return test::read_file(log); };

    bool up = false;
    for (auto deadline = Clock::now() + 90s; !up && Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
        up = control(control_socket, {{"op", "state"}}).value("ok", false);
    }
    ASSERT_TRUE(up) << read_log();
    bool page_ready = false;
    for (auto deadline = Clock::now() + 90s; !page_ready && Clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
        Json v = control(control_socket, {{"op", "call"},
                                          {"body",
                                           "return typeof window.__QSP_IPC__ === 'object' && "
                                           "document.readyState === 'complete'"}});
        page_ready = v.value("value", Json(false)) == Json(true);
    }
    ASSERT_TRUE(page_ready) << read_log();

    // The page asks, as its update banner does. The program may be gone
    // before the control socket's own answer comes back.
    control(control_socket, {{"op", "call"},
                             {"body",
                              "window.__QSP_IPC__.invoke('install_app_update', {}).then("
                              "v => { window.__answer = v; }, e => { window.__answer = e; }); return 0"}});

    std::optional<int> code = wait_exit(pid, 60s);
    ASSERT_TRUE(code) << "the program did not end: " << read_log();
    EXPECT_EQ(*code, 0) << read_log();
    stop.pid = -1;
    // The event loop ended and returned the code: the shell's own exit path.
    EXPECT_NE(read_log().find("event loop ended with exit code 0"), std::string::npos) << read_log();
    bool ran = false;
    for (int i = 0; i < 400 && !ran; ++i) {
        ran = fs::exists(marker) && fs::file_size(marker) > 0;
        if (!ran) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(ran);
    EXPECT_EQ(server.request_count("/download/setup"), 1u);
}

}  // namespace
}  // namespace qsp
