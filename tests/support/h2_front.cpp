/*
 * Runs nghttpx as a child process that takes TLS and HTTP/2 connections on a loopback port and
 * forwards them to a plain backend port. Its access log is read to count requests and client
 * connections. The constructor makes a temporary folder for the logs and forks and execs the
 * proxy. It then polls until the port accepts connections or the child exits, trying up to five
 * ports before it throws. The destructor stops the child with SIGTERM, reaps it and removes the
 * folder. Each access-log line starts with the client's port, so distinct ports count connections.
 */
#include "support/h2_front.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/http_server.hpp"
#include "support/tls_ca.hpp"

// Passed to execve so that the proxy sees this process's environment.
extern char** environ;

namespace qsp::test {

namespace fs = std::filesystem;

// PATH folders are searched in order, then /usr/sbin and /usr/bin; the first executable nghttpx
// wins.
fs::path nghttpx_program() {
    std::vector<fs::path> folders;
    if (const char* path = std::getenv("PATH")) {
        std::string all = path;
        std::size_t start = 0;
        // The `<=` lets the segment after the last colon be taken too, and `end > start` skips
        // empty ones; for example "a::b" yields "a" and "b".
        while (start <= all.size()) {
            std::size_t end = all.find(':', start);
            if (end == std::string::npos) end = all.size();
            if (end > start) folders.emplace_back(all.substr(start, end - start));
            start = end + 1;
        }
    }
    folders.emplace_back("/usr/sbin");
    folders.emplace_back("/usr/bin");
    for (const fs::path& folder : folders) {
        fs::path candidate = folder / "nghttpx";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

namespace {

// A successful connect only shows that something listens on the port; the caller also checks that
// the child is still alive.
bool accepts_connections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The access log's lines: "<client port> <status> <path>".
std::vector<std::string> log_lines(const fs::path& path) {
    std::vector<std::string> out;
    std::istringstream in(read_all(path));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

}  // namespace

Http2Front::Http2Front(int backend_port, int max_streams) {
    const fs::path program = nghttpx_program();
    if (program.empty())
        throw std::runtime_error(
            "nghttpx is not installed: install the Debian package nghttp2-proxy (scripts/install-deps.sh)");
    const TestTls& tls = test_tls();
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qsp-h2-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so tmpl holds the created folder's name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;

    // A free port is picked and then bound by nghttpx; another process may
    // take it in between, so a failed start is tried again on a new port.
    std::string last_error;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The port is only probed here and then closed, which is why a start is retried.
        port_ = unused_port();
        std::vector<std::string> args = {
            program.string(),
            "--conf=/dev/null",
            "--single-process",
            "--workers=1",
            "--no-ocsp",
            "-f127.0.0.1," + std::to_string(port_),
            "-b127.0.0.1," + std::to_string(backend_port),
            "--frontend-http2-max-concurrent-streams=" + std::to_string(max_streams),
            // Below the test server's own keep-alive time, so that the proxy
            // never sends a request on a connection the server is closing.
            "--backend-keep-alive-timeout=500ms",
            "--accesslog-file=" + (dir_ / "access.log").string(),
            "--accesslog-format=$remote_port $status $path",
            "--errorlog-file=" + (dir_ / "error.log").string(),
            tls.server_key.string(),
            tls.server_cert.string(),
        };
        // argv points into the strings of args, which stay alive through fork and execve in this
        // iteration.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Its own output (a line before the error log opens) goes to a file.
        // The proxy ends with this process, also when a test aborts.
        const std::string output = (dir_ / "output.log").string();
        // Read before fork so the child can tell whether its parent is still the one that started
        // it.
        const pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("cannot start " + program.string());
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent died before the death signal was armed, the child has been re-parented
            // and exits instead of running on.
            if (::getppid() != parent) ::_exit(127);
            // dup2 copies do not keep O_CLOEXEC, so stdout and stderr survive execve while the
            // original descriptor is closed by it.
            int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execve(program.c_str(), argv.data(), environ);
            ::_exit(127);
        }
        pid_ = pid;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG reaps a child that has already exited, so no kill is needed for it below.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited = true;
                break;
            }
            // Success keeps pid_ and the folder for the destructor.
            if (accepts_connections(port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Still running after 10 s without accepting: the child is killed and reaped before the
        // next port is tried.
        if (!exited) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        // output.log is opened for appending, so it gathers the output of all attempts so far.
        last_error = read_all(dir_ / "error.log") + read_all(dir_ / "output.log");
    }
    std::error_code ec;
    // The destructor does not run when the constructor throws, so the folder is removed here.
    fs::remove_all(dir_, ec);
    throw std::runtime_error("nghttpx did not start: " + last_error);
}

Http2Front::~Http2Front() {
    // pid_ is positive only after a successful start.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string Http2Front::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// After 2 s the count is returned even if it is below at_least, and at_least 0 returns at once.
std::size_t Http2Front::request_count(std::size_t at_least) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        std::size_t n = log_lines(dir_ / "access.log").size();
        if (n >= at_least || std::chrono::steady_clock::now() >= deadline) return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::size_t Http2Front::connection_count(std::size_t requests_at_least) const {
    // Waiting for the requests first lets their lines reach the log before ports are counted.
    request_count(requests_at_least);
    std::set<std::string> ports;
    // The text before the first space is the client port; lines from the same connection share it.
    for (const std::string& line : log_lines(dir_ / "access.log")) ports.insert(line.substr(0, line.find(' ')));
    return ports.size();
}

}  // namespace qsp::test
