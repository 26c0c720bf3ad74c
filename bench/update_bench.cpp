// Self-update memory benchmark: peak resident memory of one whole
// install_app_update (release feed over HTTPS, a large signed installer
// downloaded from 127.0.0.1, minisign verification, the start of the
// installer) run through the headless driver qsp-invoke as a child process.
// Target: at most 100 MB, whatever the installer's size (it is streamed into
// a file while hashed, never held in memory). The driver's peak for the
// status check alone is shown as the reference floor.
//
// Usage: bench_update_bench [installer size in MiB, default 300]
// Needs the minisign tool. Works in a fresh folder under $QSP_BENCH_TMP
// (default /tmp), which also serves as the driver's HOME, XDG folders and
// TMPDIR; removed at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "state/json.hpp"
#include "support/http_server.hpp"
#include "support/tls_ca.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double TARGET_MB = 100.0;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string base64(const std::string& bytes) {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.find('\0'));
    return out;
}

void run_or_throw(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A script that writes a marker and ends, followed by `bytes` pseudo-random
// bytes that the shell never reads.
void make_installer(const fs::path& path, const fs::path& marker, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    out << "#!/bin/sh\necho started > '" << marker.string() << "'\nexit 0\n";
    std::vector<char> block(1 << 20);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < bytes;) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(&block[i], &x, 8);
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
        out.write(block.data(), static_cast<std::streamsize>(n));
        done += n;
    }
    if (!out) throw std::runtime_error("cannot write the installer");
}

struct ChildRun {
    int status = -1;
    long peak_kib = 0;
    double seconds = 0;
    std::string out;
};

ChildRun run_driver(const fs::path& driver, const std::string& command, const fs::path& out_file) {
    ChildRun r;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::close(fd);
        }
        ::execl(driver.c_str(), driver.c_str(), command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    rusage ru{};
    ::wait4(pid, &r.status, 0, &ru);
    r.seconds = seconds_since(start);
    r.peak_kib = ru.ru_maxrss;
    r.out = read_text(out_file);
    return r;
}

double kib_to_mb(long kib) { return static_cast<double>(kib) * 1024.0 / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
    if (mib == 0) mib = 300;
    const fs::path driver = fs::canonical("/proc/self/exe").parent_path() / "qsp-invoke";
    if (!fs::exists(driver)) {
        std::fprintf(stderr, "update: %s is missing; build the qsp-invoke target\n", driver.c_str());
        return 2;
    }
    const char* base = std::getenv("QSP_BENCH_TMP");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qsp-update-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path root = tmpl;
    int rc = 1;
    try {
        for (const auto& [name, sub] :
             {std::pair{"HOME", "home"}, std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CONFIG_HOME", "config"},
              std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"TMPDIR", "tmp"}}) {
            fs::create_directories(root / sub);
            ::setenv(name, (root / sub).c_str(), 1);
        }
        const fs::path site = root / "site";
        fs::create_directories(site);
        const fs::path installer = site / "setup";
        const fs::path marker = root / "installer-started";
        std::printf("update: writing and signing a %llu MiB installer\n", static_cast<unsigned long long>(mib));
        make_installer(installer, marker, mib << 20);
        run_or_throw("minisign -G -W -p '" + (site / "key.pub").string() + "' -s '" + (site / "key").string() + "'");
        run_or_throw("minisign -S -s '" + (site / "key").string() + "' -m '" + installer.string() +
                     "' -t 'version:0.6.0'");
        const std::uint64_t size = fs::file_size(installer);

        // The installer from the file, in pieces, over plain HTTP; the feed
        // over HTTPS.
        httplib::Server downloads;
        downloads.Get("/setup", [&](const httplib::Request&, httplib::Response& res) {
            auto file = std::make_shared<std::ifstream>(installer, std::ios::binary);
            res.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                                     [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         std::vector<char> buf(std::min<std::size_t>(length, 256 * 1024));
                                         file->seekg(static_cast<std::streamoff>(offset));
                                         file->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                         const auto got = static_cast<std::size_t>(file->gcount());
                                         return got > 0 && sink.write(buf.data(), got);
                                     });
        });
        const int port = downloads.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { downloads.listen_after_bind(); });
        while (!downloads.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

        qsp::test::HttpServer feed(qsp::test::HttpServer::Scheme::Https);
        feed.route("/updates/latest.json", qsp::Json{{"version", "0.6.0"},
                                                     {"url", "http://127.0.0.1:" + std::to_string(port) + "/setup"},
                                                     {"signature", base64(read_text(installer.string() + ".minisig"))}}
                                               .dump());
        ::setenv("QSP_TEST_UPDATE_FEED", feed.url("/updates/latest.json").c_str(), 1);
        ::setenv("QSP_TEST_UPDATE_KEY", base64(read_text(site / "key.pub")).c_str(), 1);
        ::setenv("QSP_TEST_CA_FILE", qsp::test::test_tls().ca_cert.c_str(), 1);

        const ChildRun floor = run_driver(driver, "app_update_status", root / "floor.out");
        const ChildRun run = run_driver(driver, "install_app_update", root / "install.out");
        downloads.stop();
        serving.join();

        bool started = false;
        for (int i = 0; i < 200 && !started; ++i) {
            started = fs::exists(marker);
            if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        const bool ended = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0 && run.out == "{\"exit\":0}\n";
        if (!started || !ended || floor.out.find("\"available\"") == std::string::npos) {
            std::printf("update: FAILED (installer started %d, driver ended %d)\nstatus: %s\ninstall: %s\n", started,
                        ended, floor.out.c_str(), run.out.c_str());
        } else {
            rc = 0;
        }
        const double peak = kib_to_mb(run.peak_kib);
        std::printf("update: whole update with a %llu MiB installer in %.1f s (%.0f MB/s end to end)\n",
                    static_cast<unsigned long long>(mib), run.seconds,
                    static_cast<double>(size) / 1e6 / std::max(run.seconds, 1e-9));
        std::printf("update: peak resident memory %8.1f MB   target <= %.0f MB   ratio %.2f %s\n", peak, TARGET_MB,
                    peak / TARGET_MB, peak <= TARGET_MB ? "ok" : "MISSED");
        std::printf("update: driver floor (status check) %5.1f MB; the install adds %.1f MB\n",
                    kib_to_mb(floor.peak_kib), peak - kib_to_mb(floor.peak_kib));
        if (peak > TARGET_MB) rc = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "update: %s\n", e.what());
        rc = 2;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return rc;
}
