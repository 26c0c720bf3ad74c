// What the memory benchmarks of whole commands share: a fresh folder that
// serves as the headless driver's home, files served in pieces from
// 127.0.0.1, incompressible test data, and one driver command run as a child
// process whose peak resident memory is read from wait4, and whose
// anonymous and file-backed parts are sampled while it runs.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qsp::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

inline double kib_to_mb(long kib) { return static_cast<double>(kib) * 1024.0 / 1e6; }

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// qsp-invoke beside this program; empty, after saying so, when it is missing.
inline std::filesystem::path find_driver(const char* bench) {
    const std::filesystem::path driver = std::filesystem::canonical("/proc/self/exe").parent_path() / "qsp-invoke";
    if (std::filesystem::exists(driver)) return driver;
    std::fprintf(stderr, "%s: %s is missing; build the qsp-invoke target\n", bench, driver.c_str());
    return {};
}

// A fresh folder "qsp-<bench>-bench-*" under $QSP_BENCH_TMP (default /tmp);
// empty, after saying so, when it cannot be made.
inline std::filesystem::path make_bench_root(const char* bench) {
    const char* base = std::getenv("QSP_BENCH_TMP");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qsp-" + bench + "-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return {};
    }
    return tmpl;
}

// Makes folders of `root` the home, XDG folders and TMPDIR of this process
// and so of the driver it starts.
inline void use_as_home(const std::filesystem::path& root) {
    for (const auto& [name, sub] :
         {std::pair{"HOME", "home"}, std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CONFIG_HOME", "config"},
          std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"TMPDIR", "tmp"}}) {
        std::filesystem::create_directories(root / sub);
        ::setenv(name, (root / sub).c_str(), 1);
    }
}

// Runs a benchmark in a fresh folder made this process's home (see
// make_bench_root and use_as_home): what `body` gives (0 when its targets are
// met, 1 when not), or 2 after saying why it could not run. The folder is
// removed afterwards.
inline int run_in_bench_home(const char* bench, const std::function<int(const std::filesystem::path& root)>& body) {
    const std::filesystem::path root = make_bench_root(bench);
    if (root.empty()) return 2;
    int rc = 2;
    try {
        use_as_home(root);
        rc = body(root);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", bench, e.what());
        rc = 2;
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return rc;
}

// Hands `bytes` pseudo-random (incompressible) bytes to `write(data, size)`,
// a block of 1 MiB at a time.
template <class Write>
void write_random_bytes(std::uint64_t bytes, Write write) {
    std::vector<char> block(1 << 20);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < bytes;) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(&block[i], &x, 8);
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
        write(block.data(), n);
        done += n;
    }
}

// Serves `file` under `route`, read from the file in pieces as it is sent.
inline void serve_file(httplib::Server& server, const std::string& route, const std::filesystem::path& file,
                       const char* content_type) {
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(file));
    server.Get(route, [file, size, content_type](const httplib::Request&, httplib::Response& res) {
        auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
        res.set_content_provider(size, content_type,
                                 [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     std::vector<char> buf(std::min<std::size_t>(length, 256 * 1024));
                                     in->seekg(static_cast<std::streamoff>(offset));
                                     in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                     const auto got = static_cast<std::size_t>(in->gcount());
                                     return got > 0 && sink.write(buf.data(), got);
                                 });
    });
}

// Starts `server` on a free port of 127.0.0.1 in `serving`; returns the port
// once it answers.
inline int start_serving(httplib::Server& server, std::thread& serving) {
    const int port = server.bind_to_any_port("127.0.0.1");
    serving = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return port;
}

struct ChildRun {
    int status = -1;
    long peak_kib = 0;  // the peak resident memory, from wait4
    // The largest parts of the resident memory seen while the child ran
    // (sampled from /proc/<pid>/status every few milliseconds): anonymous
    // memory (the heap, stacks; RssAnon), and pages of mapped files
    // (RssFile), which the system can take back at any time.
    long peak_anon_kib = 0;
    long peak_file_kib = 0;
    double seconds = 0;
    std::string out;
};

// Raises the run's sampled peaks to what /proc/<pid>/status shows now.
inline void sample_resident_parts(pid_t pid, ChildRun& r) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        long kib = 0;
        if (std::sscanf(line.c_str(), "RssAnon: %ld kB", &kib) == 1) {
            r.peak_anon_kib = std::max(r.peak_anon_kib, kib);
        } else if (std::sscanf(line.c_str(), "RssFile: %ld kB", &kib) == 1) {
            r.peak_file_kib = std::max(r.peak_file_kib, kib);
        }
    }
}

// Runs the driver with these arguments, its standard output into `out_file`;
// its peak resident memory from wait4.
inline ChildRun run_driver(const std::filesystem::path& driver, std::initializer_list<std::string> args,
                           const std::filesystem::path& out_file) {
    std::vector<std::string> words{driver.string()};
    words.insert(words.end(), args);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    ChildRun r;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::close(fd);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    rusage ru{};
    for (;;) {
        const pid_t ended = ::wait4(pid, &r.status, WNOHANG, &ru);
        if (ended == pid || (ended < 0 && errno != EINTR)) break;
        sample_resident_parts(pid, r);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.seconds = seconds_since(start);
    r.peak_kib = ru.ru_maxrss;
    r.out = read_text(out_file);
    return r;
}

// The run's peak against the target, and what it adds to the driver's floor
// (a call that does no work).
// Prints "<bench>: <what> <mb> MB   target <= ..." with its verdict; whether
// the target holds.
inline bool report_target(const char* bench, const char* what, double mb, double target_mb) {
    std::printf("%s: %s %8.1f MB   target <= %.0f MB   ratio %.2f %s\n", bench, what, mb, target_mb, mb / target_mb,
                mb <= target_mb ? "ok" : "MISSED");
    return mb <= target_mb;
}

inline bool report_peak(const char* bench, const ChildRun& run, const ChildRun& floor, const char* floor_name,
                        double target_mb) {
    const double peak = kib_to_mb(run.peak_kib);
    const bool ok = report_target(bench, "peak resident memory", peak, target_mb);
    std::printf("%s: driver floor (%s) %5.1f MB; the install adds %.1f MB\n", bench, floor_name,
                kib_to_mb(floor.peak_kib), peak - kib_to_mb(floor.peak_kib));
    return ok;
}

// The same for a run whose peak may hold pages of a mapped file, which the
// system can take back: the target holds for the anonymous part alone.
inline bool report_anonymous_peak(const char* bench, const ChildRun& run, const ChildRun& floor, const char* floor_name,
                                  double target_mb) {
    const double anon = kib_to_mb(run.peak_anon_kib);
    const bool ok = report_target(bench, "peak anonymous memory", anon, target_mb);
    std::printf("%s: peak file-backed memory (reclaimable) %.1f MB; peak resident memory in all %.1f MB\n", bench,
                kib_to_mb(run.peak_file_kib), kib_to_mb(run.peak_kib));
    std::printf("%s: driver floor (%s) %.1f MB anonymous, %.1f MB file-backed; the install adds %.1f MB anonymous\n",
                bench, floor_name, kib_to_mb(floor.peak_anon_kib), kib_to_mb(floor.peak_file_kib),
                anon - kib_to_mb(floor.peak_anon_kib));
    return ok;
}

}  // namespace qsp::bench
