// Start-up benchmark.
//
// The first start: time from process start to the first rendered dashboard
// (demo catalog served on 127.0.0.1) and the peak memory of the program with
// its web processes, beside the same figures for a bare WebKitGTK window that
// loads an empty page (the floor), with a timeline of the program's start-up
// from the test build's marks. Targets: within 1.15 times the floor's start
// time, and at most 50 MiB more memory than the floor.
//
// Second starts (the shipped program, while the first one runs): the time a
// second start takes to hand over and end, and its peak memory; then 24 of
// them at once while the running program is stopped and its queue is full,
// which must all give up within their hand-over deadline. Targets: at most
// SECOND_START_TARGET_MS each (median), and all of the 24 within the deadline
// and one second.
//
// Runs under its own Xvfb server in a private data folder.
//
//   bench_startup_bench [runs]   (15 by default; the medians of the runs count)
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_context.hpp"
#include "app/window_fixtures.hpp"
#include "platform/single_instance.hpp"
#include "state/json.hpp"

extern "C" char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qsp::test::control;
using qsp::test::stop_group;

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra, int out_fd, int keep_fd = -1) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& kv : extra) {
        std::string key = kv.substr(0, kv.find('='));
        std::erase_if(env, [&](const std::string& s) { return s.rfind(key + "=", 0) == 0; });
        env.push_back(kv);
    }
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (out_fd >= 0) dup2(out_fd, 1);
        int null_fd = ::open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        if (out_fd < 0) dup2(null_fd, 1);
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

// Peak resident memory (VmHWM, KiB) of the process and all its descendants.
long peak_kib(pid_t root) {
    const std::map<pid_t, qsp::test::RunningProcess> processes = qsp::test::running_processes();
    long total = 0;
    for (const auto& [pid, process] : processes) {
        pid_t p = pid;
        while (p > 1 && p != root) {
            auto it = processes.find(p);
            p = it == processes.end() ? 0 : it->second.parent;
        }
        if (p != root) continue;
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) total += std::atol(line.c_str() + 6);
        }
    }
    return total;
}

// Milliseconds since the start of the run, per named moment.
using Timeline = std::map<std::string, double>;

struct Sample {
    double ms;
    long kib;
    Timeline timeline;
};

double ms_since_epoch() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The catalog server's log: when each request came in, in milliseconds since
// the epoch (the program's own marks use the same clock).
struct RequestLog {
    std::mutex mutex;
    std::vector<std::pair<std::string, double>> seen;

    void note(const std::string& path) {
        std::lock_guard lock(mutex);
        seen.emplace_back(path, ms_since_epoch());
    }
    void add_to(Timeline& t, double start) {
        std::lock_guard lock(mutex);
        for (const auto& [path, at] : seen) {
            std::string name = "catalog served " + path;
            if (!t.count(name)) t[name] = at - start;
        }
        seen.clear();
    }
};

// The test build's marks (QSP_TEST_TIMELINE): "<microseconds> <name>" lines;
// the first time of each name counts.
void read_marks(const fs::path& file, double start, Timeline& t) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        auto space = line.find(' ');
        if (space == std::string::npos) continue;
        std::string name = line.substr(space + 1);
        double at = std::atof(line.substr(0, space).c_str()) / 1000.0 - start;
        if (!t.count(name)) t[name] = at;
    }
}

// The page's own timings, from its Navigation, Resource and Paint entries.
void read_page_timings(const std::string& sock, double start, Timeline& t) {
    auto r = control(sock, {{"op", "call"}, {"body", R"JS(
        const o = performance.timeOrigin, out = {};
        const n = performance.getEntriesByType('navigation')[0];
        if (n) {
          out['page: response end'] = o + n.responseEnd;
          out['page: dom interactive'] = o + n.domInteractive;
          out['page: dom content loaded'] = o + n.domContentLoadedEventEnd;
          out['page: load event'] = o + n.loadEventEnd;
        }
        for (const e of performance.getEntriesByType('resource'))
          out['page: fetched ' + new URL(e.name).pathname.replace(/-[A-Za-z0-9_]{8}\./, '.')] = o + e.responseEnd;
        for (const e of performance.getEntriesByType('paint')) out['page: ' + e.name] = o + e.startTime;
        if (window.__QSP_TEST_TEXT_SHOWN__) out['page: the list is in the page'] = o + window.__QSP_TEST_TEXT_SHOWN__;
        if (window.__QSP_TEST_TEXT_DRAWN__) out['page: the frame that draws it is done'] = o + window.__QSP_TEST_TEXT_DRAWN__;
        if (window.__SHOWN__) out['page: list in DOM'] = o + window.__SHOWN__;
        if (window.__RAF__) out['page: next frame'] = o + window.__RAF__;
        return out;)JS"}});
    if (!r.is_object() || !r.value("value", qsp::Json()).is_object()) return;
    for (const auto& [name, at] : r["value"].items()) {
        if (at.is_number()) t[name] = at.get<double>() - start;
    }
}

std::vector<std::string> private_env(const fs::path& root) {
    std::vector<std::string> env;
    for (const char* sub : {"home", "data", "cache", "config", "runtime", "tmp"}) {
        fs::create_directories(root / sub);
    }
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    env = {"HOME=" + (root / "home").string(),
           "XDG_DATA_HOME=" + (root / "data").string(),
           "XDG_CACHE_HOME=" + (root / "cache").string(),
           "XDG_CONFIG_HOME=" + (root / "config").string(),
           "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
           "TMPDIR=" + (root / "tmp").string(),
           "NO_AT_BRIDGE=1"};
    return env;
}

Sample run_program(const fs::path& root, const std::string& display, const std::string& catalog_url,
                   RequestLog& requests) {
    fs::remove_all(root);
    auto env = private_env(root);
    fs::path data = root / "data" / "Quelm Sadrin Plugins";
    fs::create_directories(data);
    std::ofstream(data / "settings.json") << qsp::Json{
        {"catalogUrl", catalog_url},
        {"channel", "stable"},
        {"theme", "system"},
        {"developerMode", true}}.dump(2);
    std::string sock = (root / "control.sock").string();
    env.push_back("DISPLAY=" + display);
    env.push_back("QSP_TEST_CONTROL=" + sock);
    env.push_back("QSP_TEST_TIMELINE=" + (root / "timeline.txt").string());
    env.push_back("QSP_TEST_WATCH_TEXT=Halation");
    Timeline before;
    requests.add_to(before, 0);  // nothing from before this run
    const double start = ms_since_epoch();
    auto t0 = Clock::now();
    pid_t pid = spawn({QSP_TEST_PROGRAM_PATH}, env, -1);
    double ms = -1;
    while (Clock::now() - t0 < 60s) {
        auto r = control(
            sock, {{"op", "call"}, {"body", "return !!document.body && document.body.innerText.includes('Halation')"}});
        if (r.is_object() && r.value("value", qsp::Json()) == true) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    long kib = peak_kib(pid);
    Timeline timeline;
    if (ms >= 0) {
        timeline["rendered (seen by the benchmark)"] = ms;
        read_marks(root / "timeline.txt", start, timeline);
        read_page_timings(sock, start, timeline);
        requests.add_to(timeline, start);
    }
    stop_group(pid);
    return {ms, kib, std::move(timeline)};
}

Sample run_floor(const fs::path& root, const std::string& display) {
    fs::remove_all(root);
    auto env = private_env(root);
    env.push_back("DISPLAY=" + display);
    int fds[2];
    if (pipe(fds) != 0) return {-1, 0, {}};
    auto t0 = Clock::now();
    pid_t pid = spawn({QSP_FLOOR_PROGRAM_PATH}, env, fds[1]);
    ::close(fds[1]);
    double ms = -1;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) > 0) {
        char buf[16];
        if (::read(fds[0], buf, sizeof buf) > 0)
            ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    std::this_thread::sleep_for(100ms);
    long kib = peak_kib(pid);
    ::close(fds[0]);
    stop_group(pid);
    return {ms, kib, {}};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

constexpr double START_RATIO_TARGET = 1.15;
constexpr double EXTRA_MEMORY_TARGET_MIB = 50;
constexpr double SECOND_START_TARGET_MS = 100;

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

// A second start of the shipped program: its wall time and peak memory.
struct SecondStart {
    pid_t pid = -1;
    Clock::time_point started;
};

SecondStart start_second(const std::vector<std::string>& env, int n) {
    SecondStart s;
    s.started = Clock::now();
    s.pid = spawn({QSP_PROGRAM_PATH, "--second-start", std::to_string(n)}, env, -1);
    return s;
}

// Waits for it: {milliseconds, peak KiB}, or {-1, 0} when it did not end
// with 0.
std::pair<double, long> finish_second(const SecondStart& s) {
    int status = 0;
    rusage usage{};
    if (::wait4(s.pid, &status, 0, &usage) != s.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, 0};
    return {std::chrono::duration<double, std::milli>(Clock::now() - s.started).count(), usage.ru_maxrss};
}

// Second starts while the program runs, then while it is stopped.
void second_starts(const fs::path& root, const std::string& display, const std::string& catalog_url) {
    fs::remove_all(root);
    auto env = private_env(root);
    fs::path data = root / "data" / "Quelm Sadrin Plugins";
    fs::create_directories(data);
    std::ofstream(data / "settings.json")
        << qsp::Json{{"catalogUrl", catalog_url}, {"channel", "stable"}, {"theme", "system"}}.dump(2);
    const std::string sock = (root / "control.sock").string();
    env.push_back("DISPLAY=" + display);
    std::vector<std::string> first_env = env;
    first_env.push_back("QSP_TEST_CONTROL=" + sock);
    pid_t first = spawn({QSP_TEST_PROGRAM_PATH}, first_env, -1);
    bool up = false;
    for (auto deadline = Clock::now() + 60s; !up && Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        auto r = control(sock, {{"op", "call"}, {"body", "return document.readyState === 'complete'"}});
        up = r.is_object() && r.value("value", qsp::Json()) == true;
    }
    if (!up) {
        std::printf("second starts: the first start did not come up\n");
        stop_group(first);
        return;
    }

    std::vector<double> ms;
    long kib = 0;
    int failed = 0;
    for (int i = 0; i < 20; ++i) {
        auto [took, peak] = finish_second(start_second(env, i));
        if (took < 0) {
            ++failed;
            continue;
        }
        ms.push_back(took);
        kib = std::max(kib, peak);
    }

    // Stopped, with its queue of pending connections full.
    kill(first, SIGSTOP);
    const std::string guard_sock = (root / "runtime" / (std::string(qsp::APP_IDENTIFIER) + ".sock")).string();
    std::vector<int> queued = qsp::test::fill_connection_queue(guard_sock);
    const auto t0 = Clock::now();
    std::vector<SecondStart> stopped;
    for (int i = 0; i < 24; ++i) stopped.push_back(start_second(env, 100 + i));
    int stopped_failed = 0;
    for (const SecondStart& s : stopped) stopped_failed += finish_second(s).first < 0 ? 1 : 0;
    const double all_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    for (int fd : queued) ::close(fd);
    kill(first, SIGCONT);
    stop_group(first);

    const double m = median(ms);
    std::printf("\n%-52s %12s %16s\n", "", "time (ms)", "peak memory (MiB)");
    std::printf("%-52s %12.0f %16.1f\n", "second start, handing over to the running program", m, kib / 1024.0);
    std::printf("%-52s %12.0f\n", "24 second starts while it is stopped, queue full", all_ms);
    std::printf("second start: median %.0f ms, %d failed (target: at most %.0f ms, none failed) %s\n", m, failed,
                SECOND_START_TARGET_MS, verdict(failed == 0 && m >= 0 && m <= SECOND_START_TARGET_MS));
    const double stopped_target = qsp::FORWARD_DEADLINE_MS + 1000.0;
    std::printf("24 second starts to a stopped program: %.0f ms, %d failed (target: at most %.0f ms, none failed) %s\n",
                all_ms, stopped_failed, stopped_target, verdict(stopped_failed == 0 && all_ms <= stopped_target));
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    fs::path root = fs::temp_directory_path() / ("qsp-startup-bench-" + std::to_string(getpid()));
    fs::create_directories(root);

    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t xvfb = spawn(
        {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {},
        -1, fds[1]);
    ::close(fds[1]);
    std::string num;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    ::close(fds[0]);
    if (num.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    std::string display = ":" + num;

    httplib::Server server;
    server.set_mount_point("/", std::string(QSP_SOURCE_DIR) + "/demo/catalog");
    // As a real server does: without it each answer on a kept-alive
    // connection waits some 40 ms for the client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    RequestLog requests;
    server.set_pre_routing_handler([&requests](const httplib::Request& req, httplib::Response&) {
        requests.note(req.path);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serve([&] { server.listen_after_bind(); });
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/index.json";

    std::vector<double> prog_ms, floor_ms;
    std::map<std::string, std::vector<double>> marks;
    long prog_kib = 0, floor_kib = 0;
    for (int i = 0; i < runs; ++i) {
        Sample f = run_floor(root / "floor", display);
        Sample s = run_program(root / "program", display, url, requests);
        for (const auto& [name, at] : s.timeline) marks[name].push_back(at);
        std::printf("run %d: program %.0f ms, %ld KiB; floor %.0f ms, %ld KiB\n", i + 1, s.ms, s.kib, f.ms, f.kib);
        prog_ms.push_back(s.ms);
        floor_ms.push_back(f.ms);
        prog_kib = std::max(prog_kib, s.kib);
        floor_kib = std::max(floor_kib, f.kib);
    }
    // The program's start-up, each moment at its median over the runs.
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [name, at] : marks) order.emplace_back(median(at), name);
    std::sort(order.begin(), order.end());
    std::printf("\nstart-up timeline of the program (median ms since it was started):\n");
    for (const auto& [at, name] : order) std::printf("  %8.0f  %s\n", at, name.c_str());

    double pm = median(prog_ms), fm = median(floor_ms);
    std::printf("\n%-34s %12s %16s\n", "", "start (ms)", "peak memory (MiB)");
    std::printf("%-34s %12.0f %16.1f\n", "program: first rendered dashboard", pm, prog_kib / 1024.0);
    std::printf("%-34s %12.0f %16.1f\n", "floor: bare WebKitGTK, empty page", fm, floor_kib / 1024.0);
    const double ratio = fm > 0 && pm > 0 ? pm / fm : 0.0;
    const double extra_mib = (prog_kib - floor_kib) / 1024.0;
    std::printf("start ratio %.2f (target: at most %.2f) %s\n", ratio, START_RATIO_TARGET,
                verdict(ratio > 0 && ratio <= START_RATIO_TARGET));
    std::printf("extra memory %.1f MiB (target: at most %.0f MiB) %s\n", extra_mib, EXTRA_MEMORY_TARGET_MIB,
                verdict(extra_mib <= EXTRA_MEMORY_TARGET_MIB));

    second_starts(root / "second", display, url);

    server.stop();
    serve.join();
    stop_group(xvfb);
    fs::remove_all(root);
    return 0;
}
