// Dashboard benchmark: dashboard_state over a generated catalog whose every
// response is delayed (default 200 plugins, 20 ms), run through the headless
// driver (qsp-invoke) in a data folder of its own, over HTTP/1.1 (the
// loopback test server) and over HTTP/2 with TLS (nghttpx in front of it).
// Like is compared with like: whole processes on both sides.
//   - 200 entries against 1 entry, both through the driver: what the extra
//     199 manifests cost;
//   - the driver against curl -Z fetching the same index and manifest URLs
//     in one process (HTTP/1.1 with --parallel-max 64, HTTP/2 with curl's
//     defaults).
// Each figure is the median of several runs; CPU is the child's user+system
// time; connections are counted by the server (one client port each).
// Targets: HTTP/2 200 entries <= 1.5 x 1 entry, <= 1.2 x curl -Z, one
// connection; HTTP/1.1 <= 1.3 x curl -Z --parallel-max 64. A missed target
// is printed as MISSED (the program still exits 0, like the other
// benchmarks; it exits 1 when the dashboard is wrong or a tool is missing).
// Usage: bench_dashboard_bench [plugins, default 200] [delay ms, default 20]
//                              [HTTP/2 streams per connection, default 256]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "state/json.hpp"
#include "state/settings.hpp"
#include "support/h2_front.hpp"
#include "support/http_server.hpp"
#include "support/tls_ca.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string manifest(int i) {
    qsp::Json platform = {{"platform", "windows"},
                          {"arch", "x86_64"},
                          {"downloadUrl", "pkg/p" + std::to_string(i) + ".zip"},
                          {"sha256", std::string(64, 'a')},
                          {"packageType", "zip"},
                          {"bundleName", "P" + std::to_string(i) + ".ofx.bundle"},
                          {"bundleIdentifier", "com.bench.p" + std::to_string(i)},
                          {"installPath", "/nonexistent/ofx"},
                          {"minManagerVersion", nullptr},
                          {"hostProcesses", qsp::Json::array({"Resolve.exe"})}};
    qsp::Json m = {{"pluginId", "p" + std::to_string(i)},
                   {"displayName", "Plugin " + std::to_string(i)},
                   {"version", "1." + std::to_string(i) + ".0"},
                   {"releaseDate", "2026-01-01"},
                   {"releaseNotesUrl", "notes.html"},
                   {"releaseNotes", qsp::Json::array({"Faster.", "Fewer crashes."})},
                   {"summary", "A benchmark plugin."},
                   {"iconUrl", "https://icons.example/p.png"},
                   {"platforms", qsp::Json::array({platform})},
                   {"availableVersions", qsp::Json::array()}};
    return qsp::to_compact_json(m);
}

std::string index_of(int n, const std::string& folder) {
    qsp::Json plugins = qsp::Json::array();
    for (int i = 0; i < n; ++i)
        plugins.push_back({{"pluginId", "p" + std::to_string(i)},
                           {"displayName", "Plugin " + std::to_string(i)},
                           {"manifestUrl", folder + "/p" + std::to_string(i) + ".json"},
                           {"betaManifestUrl", nullptr},
                           {"iconUrl", nullptr},
                           {"summary", nullptr}});
    return qsp::to_compact_json(qsp::Json{{"generatedAt", nullptr}, {"plugins", plugins}});
}

struct Run {
    double ms = 0;
    double cpu_ms = 0;
    int status = -1;
    std::string out;
};

// Runs a program with its standard output into `out_file` (standard error
// thrown away) and measures its wall and CPU time.
Run run_program(std::vector<std::string> args, const fs::path& out_file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Run r;
    auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.ms = ms_since(start);
    r.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(out_file, std::ios::binary);
    r.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

struct Figure {
    double ms = 0;           // median wall time
    double cpu_ms = 0;       // median CPU time
    double connections = 0;  // median connections opened per run
};

// Runs `once` `runs` times; `connections_since` tells how many connections
// the server saw since the run began.
Figure measure(int runs, const std::function<Run()>& once, const std::function<std::size_t()>& connections_total) {
    std::vector<double> wall, cpu, conns;
    for (int k = 0; k < runs; ++k) {
        std::size_t before = connections_total();
        Run r = once();
        wall.push_back(r.ms);
        cpu.push_back(r.cpu_ms);
        conns.push_back(static_cast<double>(connections_total() - before));
    }
    return Figure{median(wall), median(cpu), median(conns)};
}

int g_missed = 0;

void target(const char* what, double value, double limit) {
    bool ok = value <= limit;
    if (!ok) ++g_missed;
    std::printf("  %-44s %7.2f  (target <= %.2f) %s\n", what, value, limit, ok ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    const int plugins = argc > 1 ? std::atoi(argv[1]) : 200;
    const int delay_ms = argc > 2 ? std::atoi(argv[2]) : 20;
    const int streams = argc > 3 ? std::atoi(argv[3]) : 256;
    // The driver lies next to this program in the build folder.
    const std::string driver = (fs::read_symlink("/proc/self/exe").parent_path() / "qsp-invoke").string();
    if (!fs::exists(driver)) {
        std::fprintf(stderr, "build qsp-invoke first (%s)\n", driver.c_str());
        return 1;
    }
    if (std::system("curl --version >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "curl is missing (Debian package curl)\n");
        return 1;
    }

    // A data folder of its own; the real home is never touched.
    char tmpl[] = "/tmp/qsp-dashboard-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const fs::path root = tmpl;
    for (const char* sub : {"home", "data", "tmp"}) fs::create_directories(root / sub);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("TMPDIR", (root / "tmp").c_str(), 1);
    const std::string ca = qsp::test::test_tls().ca_cert.string();
    setenv("QSP_TEST_CA_FILE", ca.c_str(), 1);  // the driver's trusted roots

    qsp::test::HttpServer server(qsp::test::HttpServer::Scheme::Http, static_cast<std::size_t>(plugins) + 56);
    server.set_delay(std::chrono::milliseconds(delay_ms));
    server.route("/catalog/index.json", index_of(plugins, "plugins"));
    server.route("/one/index.json", index_of(1, "plugins"));
    for (int i = 0; i < plugins; ++i) server.route("/catalog/plugins/p" + std::to_string(i) + ".json", manifest(i));
    server.route("/one/plugins/p0.json", manifest(0));

    std::unique_ptr<qsp::test::Http2Front> front;
    try {
        front = std::make_unique<qsp::test::Http2Front>(server.port(), streams);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    auto server_connections = [&] {
        std::set<int> ports;
        for (const auto& r : server.requests()) ports.insert(r.remote_port);
        return ports.size();
    };
    auto front_connections = [&] { return front->connection_count(); };

    bool wrong = false;
    auto driver_run = [&](const std::string& catalog_url, std::size_t expected) {
        qsp::Settings s;
        s.developerMode = true;
        s.catalogUrl = catalog_url;
        qsp::save_settings(s);
        return [&, expected] {
            Run r = run_program({driver, "dashboard_state"}, root / "out.txt");
            std::size_t shown = 0;
            for (std::size_t p = r.out.find("\"pluginId\""); p != std::string::npos;
                 p = r.out.find("\"pluginId\"", p + 1))
                ++shown;
            if (r.out.find("\nresolve ") == std::string::npos && r.out.rfind("resolve ", 0) != 0) shown = 0;
            if (shown != expected) {
                std::fprintf(stderr, "dashboard_state did not show all %zu plugins: %.300s\n", expected, r.out.c_str());
                wrong = true;
            }
            return r;
        };
    };
    auto curl_run = [&](const std::string& base, const std::vector<std::string>& extra) {
        // The same requests as the driver: the index, then every manifest,
        // with the same request headers.
        fs::path config = root / "curl.conf";
        std::ofstream c(config);
        c << "url = \"" << base << "/catalog/index.json\"\noutput = \"/dev/null\"\n";
        for (int i = 0; i < plugins; ++i)
            c << "url = \"" << base << "/catalog/plugins/p" << i << ".json\"\noutput = \"/dev/null\"\n";
        c.close();
        std::vector<std::string> args = {
            "curl", "-sS", "-Z", "--fail", "-A", qsp::HTTP_USER_AGENT, "-H", "cache-control: no-cache", "--cacert", ca};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("-K");
        args.push_back(config.string());
        return [&, args] {
            Run r = run_program(args, root / "curl-out.txt");
            if (r.status != 0) {
                std::fprintf(stderr, "curl failed with %d\n", r.status);
                wrong = true;
            }
            return r;
        };
    };

    const int runs = 11;
    const std::string h1 = server.base_url();
    const std::string h2 = front->url("");

    // Warm-up: page cache, TLS libraries, the servers' threads.
    measure(2, driver_run(h1 + "/catalog/index.json", static_cast<std::size_t>(plugins)), server_connections);
    measure(2, driver_run(h2 + "/catalog/index.json", static_cast<std::size_t>(plugins)), front_connections);

    Figure h1_one = measure(runs, driver_run(h1 + "/one/index.json", 1), server_connections);
    Figure h1_all =
        measure(runs, driver_run(h1 + "/catalog/index.json", static_cast<std::size_t>(plugins)), server_connections);
    Figure h1_curl = measure(runs, curl_run(h1, {"--http1.1", "--parallel-max", "64"}), server_connections);
    Figure h2_one = measure(runs, driver_run(h2 + "/one/index.json", 1), front_connections);
    Figure h2_all =
        measure(runs, driver_run(h2 + "/catalog/index.json", static_cast<std::size_t>(plugins)), front_connections);
    Figure h2_curl = measure(runs, curl_run(h2, {"--http2"}), front_connections);
    if (wrong) return 1;

    std::printf(
        "dashboard: %d plugins, every response delayed %d ms; HTTP/2 server allows %d streams per connection;\n"
        "           whole processes, median of %d runs (wall / CPU / connections opened)\n",
        plugins, delay_ms, streams, runs);
    auto row = [](const char* what, const Figure& f) {
        std::printf("  %-44s %8.1f ms %8.1f ms CPU %5.0f connection(s)\n", what, f.ms, f.cpu_ms, f.connections);
    };
    std::printf("HTTP/1.1 (http://, at most 64 connections per host):\n");
    row("dashboard_state, 1 entry", h1_one);
    row("dashboard_state, all entries", h1_all);
    row("curl -Z --parallel-max 64, same URLs", h1_curl);
    std::printf("  %-44s %7.2f  (1 entry: %.2f x one response delay)\n", "all entries / 1 entry", h1_all.ms / h1_one.ms,
                h1_one.ms / delay_ms);
    std::printf("  %-44s %7.2f\n", "CPU: dashboard / curl -Z", h1_all.cpu_ms / h1_curl.cpu_ms);
    target("wall: dashboard / curl -Z --parallel-max 64", h1_all.ms / h1_curl.ms, 1.3);

    std::printf("HTTP/2 with TLS (https:// through nghttpx):\n");
    row("dashboard_state, 1 entry", h2_one);
    row("dashboard_state, all entries", h2_all);
    row("curl -Z, same URLs", h2_curl);
    std::printf("  %-44s %7.2f\n", "CPU: dashboard / curl -Z", h2_all.cpu_ms / h2_curl.cpu_ms);
    target("wall: all entries / 1 entry", h2_all.ms / h2_one.ms, 1.5);
    target("wall: dashboard / curl -Z", h2_all.ms / h2_curl.ms, 1.2);
    target("connections opened by one dashboard_state", h2_all.connections, 1.0);

    std::printf("dashboard: %s\n", g_missed == 0 ? "every target met" : "SOME TARGETS MISSED");
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
