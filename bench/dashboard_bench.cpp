// Dashboard benchmark: dashboard_state over a generated catalog whose every
// response is delayed (default 200 plugins, 20 ms), run through the headless
// driver (qsp-invoke) in a data folder of its own, against servers of four
// kinds:
//   - HTTP/1.1 keep-alive (http://, the loopback test server);
//   - HTTP/1.1 that closes every connection ("Connection: close");
//   - HTTP/2 with TLS (nghttpx in front of the first server);
//   - mixed: the index and all manifests but the last on an HTTP/2 host
//     that takes 100 requests at a time per connection (as common servers
//     do), the last manifest on a plain http:// host.
// Like is compared with like: whole processes on both sides.
//   - 200 entries against 1 entry, both through the driver: what the extra
//     199 manifests cost;
//   - the driver against curl -Z fetching the same index and manifest URLs
//     in one process (HTTP/1.1 with --http1.1 --parallel-max 64, HTTP/2 with
//     --http2, mixed with curl's defaults and --parallel-max 64).
// Each figure is the median of several runs; CPU is the child's user+system
// time; connections are counted by the servers (one client port each; for
// the mixed catalog, at the HTTP/2 host).
// Then the peak memory of dashboard_state with 40 manifests over the 32 MiB
// document limit (sent chunked, without a length), over HTTP/1.1 and over
// HTTP/2, against the same catalog with 40 ordinary manifests (the driver's
// VmHWM, read while it runs).
// Targets: HTTP/1.1 keep-alive and Connection: close <= 1.3 x curl -Z;
// HTTP/2 200 entries <= 1.5 x 1 entry, <= 1.2 x curl -Z, one connection;
// mixed: one connection at the HTTP/2 host; oversized manifests: peak within
// 64 MiB of the ordinary catalog's. A missed target is printed as MISSED
// (the program still exits 0, like the other benchmarks; it exits 1 when the
// dashboard is wrong or a tool is missing).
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
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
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

// The index of n plugins whose manifests lie at folder/p<i>.json; the last
// one's at `last_manifest` instead when that is given.
std::string index_of(int n, const std::string& folder, const std::string& last_manifest = "") {
    qsp::Json plugins = qsp::Json::array();
    for (int i = 0; i < n; ++i) {
        const bool last = i == n - 1 && !last_manifest.empty();
        plugins.push_back({{"pluginId", "p" + std::to_string(i)},
                           {"displayName", "Plugin " + std::to_string(i)},
                           {"manifestUrl", last ? last_manifest : folder + "/p" + std::to_string(i) + ".json"},
                           {"betaManifestUrl", nullptr},
                           {"iconUrl", nullptr},
                           {"summary", nullptr}});
    }
    return qsp::to_compact_json(qsp::Json{{"generatedAt", nullptr}, {"plugins", plugins}});
}

struct Run {
    double ms = 0;
    double cpu_ms = 0;
    long peak_kib = 0;
    int status = -1;
    std::string out;
};

// The peak resident memory (VmHWM, KiB) of a running process, or 0.
long peak_kib_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Runs a program with its standard output into `out_file` (standard error
// thrown away) and measures its wall and CPU time. With `watch_memory`, its
// peak memory too, read from /proc while it runs: wait4's figure would
// include this (larger) process, whose memory the child shares until it
// starts the program.
Run run_program(std::vector<std::string> args, const fs::path& out_file, bool watch_memory = false) {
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
    if (watch_memory) {
        while (wait4(pid, &status, WNOHANG, &usage) == 0) {
            r.peak_kib = std::max(r.peak_kib, peak_kib_of(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    } else {
        wait4(pid, &status, 0, &usage);
    }
    r.ms = ms_since(start);
    r.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    posix_spawn_file_actions_destroy(&actions);
    r.out = qsp::bench::read_text(out_file);
    return r;
}

struct Figure {
    double ms = 0;           // median wall time
    double cpu_ms = 0;       // median CPU time
    double connections = 0;  // median connections opened per run
    double peak_mb = 0;      // median peak resident memory
};

// Runs `once` `runs` times; `connections_total` tells how many connections
// the server has seen so far.
Figure measure(int runs, const std::function<Run()>& once, const std::function<std::size_t()>& connections_total) {
    std::vector<double> wall, cpu, conns, peak;
    for (int k = 0; k < runs; ++k) {
        std::size_t before = connections_total();
        Run r = once();
        wall.push_back(r.ms);
        cpu.push_back(r.cpu_ms);
        peak.push_back(qsp::bench::kib_to_mb(r.peak_kib));
        conns.push_back(static_cast<double>(connections_total() - before));
    }
    return Figure{median(wall), median(cpu), median(conns), median(peak)};
}

constexpr int MIXED_STREAMS = 100;

int g_missed = 0;

void target(const char* what, double value, double limit) {
    bool ok = value <= limit;
    if (!ok) ++g_missed;
    std::printf("  %-52s %8.2f  (target <= %.2f) %s\n", what, value, limit, ok ? "ok" : "MISSED");
}

// Distinct client ports among the requests an HttpServer recorded.
std::size_t ports_seen(const qsp::test::HttpServer& server) {
    std::set<int> ports;
    for (const auto& r : server.requests()) ports.insert(r.remote_port);
    return ports.size();
}

// Serves `count` manifests at /big/plugins/p<i>.json, each `bytes` long
// (over the document limit when `bytes` is), sent chunked as they are made,
// and their index at /big/index.json; and the same catalog with ordinary
// manifests under /small/.
void serve_memory_catalogs(httplib::Server& server, int count, std::size_t bytes) {
    const std::string big_index = index_of(count, "plugins");
    server.Get("/big/index.json", [big_index](const httplib::Request&, httplib::Response& res) {
        res.set_content(big_index, "application/json");
    });
    server.Get("/small/index.json", [big_index](const httplib::Request&, httplib::Response& res) {
        res.set_content(big_index, "application/json");
    });
    server.Get(R"(/small/plugins/p(\d+)\.json)", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(manifest(std::stoi(req.matches[1])), "application/json");
    });
    server.Get(R"(/big/plugins/p(\d+)\.json)", [bytes](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [bytes](std::size_t offset, httplib::DataSink& sink) {
            static const std::string block = "{\"pluginId\":\"" + std::string(256 * 1024 - 13, 'x');
            if (offset >= bytes) {
                sink.done();
                return true;
            }
            const std::size_t n = std::min(block.size(), bytes - offset);
            return sink.write(block.data(), n);
        });
    });
}

}  // namespace

int main(int argc, char** argv) {
    const int plugins = argc > 1 ? std::atoi(argv[1]) : 200;
    const int delay_ms = argc > 2 ? std::atoi(argv[2]) : 20;
    const int streams = argc > 3 ? std::atoi(argv[3]) : 256;
    const fs::path driver = qsp::bench::find_driver("dashboard");
    if (driver.empty()) return 1;
    if (std::system("curl --version >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "curl is missing (Debian package curl)\n");
        return 1;
    }

    // A data folder of its own; the real home is never touched.
    const fs::path root = qsp::bench::make_bench_root("dashboard");
    if (root.empty()) return 1;
    qsp::bench::use_as_home(root);
    const std::string ca = qsp::test::test_tls().ca_cert.string();
    setenv("QSP_TEST_CA_FILE", ca.c_str(), 1);  // the driver's trusted roots

    const auto delay = std::chrono::milliseconds(delay_ms);
    qsp::test::HttpServer server(qsp::test::HttpServer::Scheme::Http, static_cast<std::size_t>(plugins) + 56);
    server.set_delay(delay);
    server.route("/catalog/index.json", index_of(plugins, "plugins"));
    server.route("/one/index.json", index_of(1, "plugins"));
    for (int i = 0; i < plugins; ++i) server.route("/catalog/plugins/p" + std::to_string(i) + ".json", manifest(i));
    server.route("/one/plugins/p0.json", manifest(0));
    // The mixed catalog: its last manifest on the plain host.
    const std::string vendor_manifest = server.url("/catalog/plugins/p" + std::to_string(plugins - 1) + ".json");
    server.route("/mixed/index.json", index_of(plugins, "../catalog/plugins", vendor_manifest));

    qsp::test::PlainServer closing({.reuse = qsp::test::PlainServer::Reuse::Close, .delay = delay});
    closing.route("/catalog/index.json", index_of(plugins, "plugins"));
    closing.route("/one/index.json", index_of(1, "plugins"));
    for (int i = 0; i < plugins; ++i) closing.route("/catalog/plugins/p" + std::to_string(i) + ".json", manifest(i));
    closing.route("/one/plugins/p0.json", manifest(0));

    // The mixed catalog's HTTP/2 host takes 100 requests at a time on a
    // connection, as common servers do: fewer than the catalog's manifests.
    std::unique_ptr<qsp::test::Http2Front> front;
    std::unique_ptr<qsp::test::Http2Front> mixed_front;
    try {
        front = std::make_unique<qsp::test::Http2Front>(server.port(), streams);
        mixed_front = std::make_unique<qsp::test::Http2Front>(server.port(), MIXED_STREAMS);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    auto server_connections = [&] { return ports_seen(server); };
    auto closing_connections = [&] { return closing.connection_count(); };
    auto front_connections = [&] { return front->connection_count(); };
    auto mixed_front_connections = [&] { return mixed_front->connection_count(); };

    bool wrong = false;
    auto driver_run = [&](const std::string& catalog_url, std::size_t expected, bool watch_memory = false) {
        qsp::Settings s;
        s.developerMode = true;
        s.catalogUrl = catalog_url;
        qsp::save_settings(s);
        return [&, expected, watch_memory] {
            Run r = run_program({driver.string(), "dashboard_state"}, root / "out.txt", watch_memory);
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
    // The same requests as the driver: the index, then every manifest, with
    // the same request headers.
    auto curl_run = [&](const std::vector<std::string>& urls, const std::vector<std::string>& extra) {
        fs::path config = root / "curl.conf";
        std::ofstream c(config);
        for (const std::string& u : urls) c << "url = \"" << u << "\"\noutput = \"/dev/null\"\n";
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
    auto catalog_urls = [&](const std::string& base) {
        std::vector<std::string> urls = {base + "/catalog/index.json"};
        for (int i = 0; i < plugins; ++i) urls.push_back(base + "/catalog/plugins/p" + std::to_string(i) + ".json");
        return urls;
    };

    const int runs = 11;
    const std::string h1 = server.base_url();
    const std::string h1_close = closing.url("");
    const std::string h2 = front->url("");
    const std::string h2_mixed = mixed_front->url("");
    std::vector<std::string> mixed_urls = {h2_mixed + "/mixed/index.json"};
    for (int i = 0; i + 1 < plugins; ++i)
        mixed_urls.push_back(h2_mixed + "/catalog/plugins/p" + std::to_string(i) + ".json");
    mixed_urls.push_back(vendor_manifest);
    const auto all = static_cast<std::size_t>(plugins);

    // Warm-up: page cache, TLS libraries, the servers' threads.
    measure(2, driver_run(h1 + "/catalog/index.json", all), server_connections);
    measure(2, driver_run(h2 + "/catalog/index.json", all), front_connections);

    Figure h1_one = measure(runs, driver_run(h1 + "/one/index.json", 1), server_connections);
    Figure h1_all = measure(runs, driver_run(h1 + "/catalog/index.json", all), server_connections);
    Figure h1_curl =
        measure(runs, curl_run(catalog_urls(h1), {"--http1.1", "--parallel-max", "64"}), server_connections);
    Figure close_one = measure(runs, driver_run(h1_close + "/one/index.json", 1), closing_connections);
    Figure close_all = measure(runs, driver_run(h1_close + "/catalog/index.json", all), closing_connections);
    Figure close_curl =
        measure(runs, curl_run(catalog_urls(h1_close), {"--http1.1", "--parallel-max", "64"}), closing_connections);
    Figure h2_one = measure(runs, driver_run(h2 + "/one/index.json", 1), front_connections);
    Figure h2_all = measure(runs, driver_run(h2 + "/catalog/index.json", all), front_connections);
    Figure h2_curl = measure(runs, curl_run(catalog_urls(h2), {"--http2"}), front_connections);
    Figure mixed_all = measure(runs, driver_run(h2_mixed + "/mixed/index.json", all), mixed_front_connections);
    Figure mixed_curl = measure(runs, curl_run(mixed_urls, {"--parallel-max", "64"}), mixed_front_connections);
    if (wrong) return 1;

    std::printf(
        "dashboard: %d plugins, every response delayed %d ms; HTTP/2 server allows %d streams per connection;\n"
        "           whole processes, median of %d runs (wall / CPU / connections opened at the server)\n",
        plugins, delay_ms, streams, runs);
    std::printf("  %-36s %10s %10s %7s %24s\n", "server", "ours ms", "curl ms", "ratio", "connections ours / curl");
    auto table_row = [](const char* what, const Figure& ours, const Figure& curl) {
        std::printf("  %-36s %10.1f %10.1f %7.2f %16.0f / %.0f\n", what, ours.ms, curl.ms, ours.ms / curl.ms,
                    ours.connections, curl.connections);
    };
    table_row("HTTP/1.1 keep-alive (http://)", h1_all, h1_curl);
    table_row("HTTP/1.1 Connection: close", close_all, close_curl);
    table_row("HTTP/2 with TLS", h2_all, h2_curl);
    table_row("mixed: HTTP/2 host + one http:// host", mixed_all, mixed_curl);
    std::printf("  (mixed: connections counted at the HTTP/2 host)\n");

    auto row = [](const char* what, const Figure& f) {
        std::printf("  %-52s %8.1f ms %8.1f ms CPU %5.0f connection(s)\n", what, f.ms, f.cpu_ms, f.connections);
    };
    std::printf("HTTP/1.1 keep-alive (http://, at most 64 connections per host):\n");
    row("dashboard_state, 1 entry", h1_one);
    row("dashboard_state, all entries", h1_all);
    row("curl -Z --http1.1 --parallel-max 64, same URLs", h1_curl);
    std::printf("  %-52s %8.2f  (1 entry: %.2f x one response delay)\n", "all entries / 1 entry", h1_all.ms / h1_one.ms,
                h1_one.ms / delay_ms);
    std::printf("  %-52s %8.2f\n", "CPU: dashboard / curl -Z", h1_all.cpu_ms / h1_curl.cpu_ms);
    target("wall: dashboard / curl -Z --parallel-max 64", h1_all.ms / h1_curl.ms, 1.3);

    std::printf("HTTP/1.1, every answer with Connection: close (a connection per request):\n");
    row("dashboard_state, 1 entry", close_one);
    row("dashboard_state, all entries", close_all);
    row("curl -Z --http1.1 --parallel-max 64, same URLs", close_curl);
    std::printf("  %-52s %8.2f\n", "CPU: dashboard / curl -Z", close_all.cpu_ms / close_curl.cpu_ms);
    target("wall: dashboard / curl -Z --parallel-max 64", close_all.ms / close_curl.ms, 1.3);

    std::printf("HTTP/2 with TLS (https:// through nghttpx):\n");
    row("dashboard_state, 1 entry", h2_one);
    row("dashboard_state, all entries", h2_all);
    row("curl -Z --http2, same URLs", h2_curl);
    std::printf("  %-52s %8.2f\n", "CPU: dashboard / curl -Z", h2_all.cpu_ms / h2_curl.cpu_ms);
    target("wall: all entries / 1 entry", h2_all.ms / h2_one.ms, 1.5);
    target("wall: dashboard / curl -Z", h2_all.ms / h2_curl.ms, 1.2);
    target("connections opened by one dashboard_state", h2_all.connections, 1.0);

    std::printf(
        "Mixed: index and %d manifests on an HTTP/2 host of %d streams per connection, the last manifest on "
        "http://:\n",
        plugins - 1, MIXED_STREAMS);
    row("dashboard_state (connections at the HTTP/2 host)", mixed_all);
    row("curl -Z --parallel-max 64, same URLs", mixed_curl);
    std::printf("  %-52s %8.2f\n", "wall: dashboard / curl -Z", mixed_all.ms / mixed_curl.ms);
    target("connections at the HTTP/2 host", mixed_all.connections, 1.0);

    // Peak memory with oversized manifests.
    const int oversized = 40;
    const std::size_t oversized_bytes = qsp::MAX_CATALOG_DOCUMENT_BYTES + (8u << 20);
    httplib::Server memory_server;
    serve_memory_catalogs(memory_server, oversized, oversized_bytes);
    std::thread serving;
    const int memory_port = qsp::bench::start_serving(memory_server, serving);
    qsp::test::Http2Front memory_front(memory_port, streams);
    const std::string mh1 = "http://127.0.0.1:" + std::to_string(memory_port);
    const std::string mh2 = memory_front.url("");
    auto no_count = [] { return std::size_t{0}; };
    Figure small_h1 = measure(3, driver_run(mh1 + "/small/index.json", oversized, true), no_count);
    // An oversized catalog lists nothing: every manifest fails.
    Figure big_h1 = measure(3, driver_run(mh1 + "/big/index.json", 0, true), no_count);
    Figure small_h2 = measure(3, driver_run(mh2 + "/small/index.json", oversized, true), no_count);
    Figure big_h2 = measure(3, driver_run(mh2 + "/big/index.json", 0, true), no_count);
    if (wrong) return 1;
    std::printf(
        "Peak memory, %d manifests of %zu MiB each (over the %zu MiB limit, sent chunked) against %d ordinary "
        "ones, median of 3 runs:\n",
        oversized, oversized_bytes >> 20, qsp::MAX_CATALOG_DOCUMENT_BYTES >> 20, oversized);
    std::printf("  %-36s %12s %12s %10s %10s\n", "server", "ordinary MB", "oversized MB", "extra MB", "time s");
    std::printf("  %-36s %12.1f %12.1f %10.1f %10.2f\n", "HTTP/1.1 (http://)", small_h1.peak_mb, big_h1.peak_mb,
                big_h1.peak_mb - small_h1.peak_mb, big_h1.ms / 1000);
    std::printf("  %-36s %12.1f %12.1f %10.1f %10.2f\n", "HTTP/2 with TLS", small_h2.peak_mb, big_h2.peak_mb,
                big_h2.peak_mb - small_h2.peak_mb, big_h2.ms / 1000);
    const double budget_mb = 64.0 * 1024 * 1024 / 1e6;
    target("HTTP/1.1: oversized peak - ordinary peak (MB)", big_h1.peak_mb - small_h1.peak_mb, budget_mb);
    target("HTTP/2: oversized peak - ordinary peak (MB)", big_h2.peak_mb - small_h2.peak_mb, budget_mb);
    memory_server.stop();
    serving.join();

    std::printf("dashboard: %s\n", g_missed == 0 ? "every target met" : "SOME TARGETS MISSED");
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
