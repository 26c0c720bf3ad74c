// Dashboard benchmark: a generated catalog of 200 plugins served from a
// loopback server that delays every response by 20 ms; dashboard_state runs
// through the headless driver (qsp-invoke) in a data folder of its own.
// Target: its wall time at most 3 times that of one 20 ms request (the
// manifests are fetched concurrently), against about 200 times for fetching
// them one by one. Prints both figures, the ratio and the driver's peak
// memory.
// Usage: bench_dashboard_bench [plugins, default 200] [delay ms, default 20]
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
#include <string>
#include <vector>

#include "catalog/http_client.hpp"
#include "state/json.hpp"
#include "state/settings.hpp"
#include "support/http_server.hpp"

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

std::string index_of(int n) {
    qsp::Json plugins = qsp::Json::array();
    for (int i = 0; i < n; ++i)
        plugins.push_back({{"pluginId", "p" + std::to_string(i)},
                           {"displayName", "Plugin " + std::to_string(i)},
                           {"manifestUrl", "plugins/p" + std::to_string(i) + ".json"},
                           {"betaManifestUrl", nullptr},
                           {"iconUrl", nullptr},
                           {"summary", nullptr}});
    return qsp::to_compact_json(qsp::Json{{"generatedAt", nullptr}, {"plugins", plugins}});
}

struct DriverResult {
    double ms = 0;
    long peak_kib = 0;
    std::string answer;
};

// Runs qsp-invoke dashboard_state; its output goes to `out`.
DriverResult run_driver(const std::string& driver, const fs::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string cmd = "dashboard_state";
    char* argv[] = {const_cast<char*>(driver.c_str()), cmd.data(), nullptr};
    DriverResult r;
    auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, driver.c_str(), &actions, nullptr, argv, environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.ms = ms_since(start);
    r.peak_kib = usage.ru_maxrss;
    posix_spawn_file_actions_destroy(&actions);
    std::FILE* f = std::fopen(out.c_str(), "rb");
    if (f) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.answer.append(buf, n);
        std::fclose(f);
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int plugins = argc > 1 ? std::atoi(argv[1]) : 200;
    int delay_ms = argc > 2 ? std::atoi(argv[2]) : 20;
    // The driver lies next to this program in the build folder.
    std::string driver = (fs::read_symlink("/proc/self/exe").parent_path() / "qsp-invoke").string();
    if (!fs::exists(driver)) {
        std::fprintf(stderr, "build qsp-invoke first (%s)\n", driver.c_str());
        return 1;
    }

    // A data folder of its own; the real home is never touched.
    char tmpl[] = "/tmp/qsp-dashboard-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    fs::path root = tmpl;
    for (const char* sub : {"home", "data", "tmp"}) fs::create_directories(root / sub);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("TMPDIR", (root / "tmp").c_str(), 1);

    qsp::test::HttpServer server(qsp::test::HttpServer::Scheme::Http, static_cast<std::size_t>(plugins) + 56);
    server.set_delay(std::chrono::milliseconds(delay_ms));
    server.route("/catalog/index.json", index_of(plugins));
    server.route("/one/index.json", index_of(1));
    for (int i = 0; i < plugins; ++i)
        server.route("/catalog/plugins/p" + std::to_string(i) + ".json", manifest(i));
    server.route("/one/plugins/p0.json", manifest(0));

    // One request with the catalog's client: the unit of the target.
    qsp::HttpClient client = qsp::build_http_client();
    std::vector<double> singles;
    for (int k = 0; k < 7; ++k) {
        qsp::HttpRequest r;
        r.url = server.url("/catalog/plugins/p0.json");
        auto t = Clock::now();
        client.get(r);
        singles.push_back(ms_since(t));
    }
    double single = median(singles);

    auto dashboard = [&](const std::string& index_path, int runs) {
        qsp::Settings s;
        s.developerMode = true;
        s.catalogUrl = server.url(index_path);
        qsp::save_settings(s);
        std::vector<double> times;
        long peak = 0;
        std::string answer;
        for (int k = 0; k < runs; ++k) {
            DriverResult r = run_driver(driver, root / "out.txt");
            times.push_back(r.ms);
            peak = std::max(peak, r.peak_kib);
            answer = r.answer;
        }
        return std::make_tuple(median(times), peak, answer);
    };

    auto [one_ms, one_peak, one_answer] = dashboard("/one/index.json", 3);
    auto [all_ms, all_peak, all_answer] = dashboard("/catalog/index.json", 5);
    std::size_t shown = 0;
    for (std::size_t p = all_answer.find("\"pluginId\""); p != std::string::npos; p = all_answer.find("\"pluginId\"", p + 1))
        ++shown;
    if (all_answer.rfind("resolve ", 0) != 0 || shown != static_cast<std::size_t>(plugins)) {
        std::fprintf(stderr, "dashboard_state did not show all %d plugins: %.200s\n", plugins, all_answer.c_str());
        return 1;
    }

    double one_by_one = single * (plugins + 1);
    double ratio = all_ms / single;
    // The driver's own start (process, TLS library, settings) and the index
    // request are in both driver runs; what the extra plugins cost is the
    // difference, plus the one manifest request of the 1-plugin run.
    double fetching = all_ms - one_ms + single;
    std::printf("catalog: %d plugins, every response delayed %d ms, up to %zu manifest requests at once\n", plugins,
                delay_ms, qsp::HttpClientOptions{}.max_parallel);
    std::printf("one request (catalog client, median of 7):          %8.1f ms\n", single);
    std::printf("dashboard_state, 1 plugin (driver, median of 3):     %8.1f ms  (process start, settings, 2 requests)\n",
                one_ms);
    std::printf("dashboard_state, %d plugins (driver, median of 5):  %8.1f ms\n", plugins, all_ms);
    std::printf("one-by-one fetching would take about:                %8.1f ms  (%d x one request)\n", one_by_one,
                plugins + 1);
    std::printf("ratio dashboard / one request:                      %8.1f  (target <= 3)\n", ratio);
    std::printf("manifest fetching of the %d plugins:               %8.1f ms = %.1f x one request\n", plugins,
                fetching, fetching / single);
    std::printf("ratio one-by-one / dashboard:                       %8.1f\n", one_by_one / all_ms);
    std::printf("peak memory of the driver: %ld KiB (1 plugin: %ld KiB)\n", all_peak, one_peak);
    std::printf("server: at most %zu requests answered at once\n", server.peak_concurrency());

    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
