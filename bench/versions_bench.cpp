// Version-list benchmark: build_version_list over long availableVersions
// lists (2,000 to 50,000 versions: a mix of plain, "v"-prefixed,
// pre-release, build-metadata and non-version texts in random order, and
// plain versions listed oldest first), and the whole plugin_versions command
// through the headless driver over a local catalog whose manifest lists
// 50,000 versions oldest first.
// Targets: build_version_list over 50,000 versions within 100 ms, and
// plugin_versions over 50,000 versions within 1 s. The time per version is
// printed for each size: it grows with log n (and the caches), not with n. A missed target is printed as MISSED (the
// program exits 0, like the other benchmarks; 1 when the command fails). Usage: bench_versions_bench
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/versions.hpp"
#include "state/json.hpp"
#include "state/settings.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A reproducible list of version texts of the kinds manifests carry.
std::vector<std::string> version_texts(std::size_t n) {
    std::vector<std::string> out;
    out.reserve(n);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return x;
    };
    for (std::size_t i = 0; i < n; ++i) {
        std::string v =
            std::to_string(next() % 5) + "." + std::to_string(next() % 40) + "." + std::to_string(next() % 100);
        switch (next() % 8) {
            case 0: v = "v" + v; break;
            case 1: v += "-beta." + std::to_string(next() % 10); break;
            case 2: v += "+build." + std::to_string(next() % 1000); break;
            case 3: v = v.substr(0, v.rfind('.')); break;  // "1.2"
            case 4: v += "x"; break;                       // not a version
            default: break;
        }
        out.push_back(std::move(v));
    }
    return out;
}

// "0.0.0", "0.1.0", ...: a manifest that lists its versions oldest first,
// the order that asks the most of a newest-first sort.
std::vector<std::string> oldest_first(std::size_t n) {
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::to_string(i / 1000) + "." + std::to_string(i % 1000) + ".0");
    return out;
}

qsp::PluginManifest manifest_with(const std::vector<std::string>& versions) {
    qsp::PluginManifest m;
    m.pluginId = "p";
    m.displayName = "P";
    m.version = "9.9.9";
    for (const std::string& v : versions) {
        qsp::AvailableVersion a;
        a.version = v;
        a.manifestUrl = "m.json";
        a.releaseNotes = {"Notes."};
        m.availableVersions.push_back(std::move(a));
    }
    return m;
}

double best_of(int rounds, const qsp::PluginManifest& m) {
    double best = 1e99;
    for (int r = 0; r < rounds; ++r) {
        auto t = Clock::now();
        auto list = qsp::build_version_list(m, std::string("2.10.5"));
        best = std::min(best, ms_since(t));
        if (list.size() != m.availableVersions.size() + 1) std::abort();
    }
    return best;
}

int g_missed = 0;

void target(const char* what, double value, double limit) {
    bool ok = value <= limit;
    if (!ok) ++g_missed;
    std::printf("  %-52s %8.2f  (target <= %.2f) %s\n", what, value, limit, ok ? "ok" : "MISSED");
}

}  // namespace

int main() {
    std::printf("versions: build_version_list, best of 3 (mixed texts / listed oldest first)\n");
    const std::size_t sizes[] = {2000, 8000, 32000, 50000};
    double largest_ms = 0;
    for (std::size_t n : sizes) {
        double mixed = best_of(3, manifest_with(version_texts(n)));
        double ascending = best_of(3, manifest_with(oldest_first(n)));
        largest_ms = std::max(mixed, ascending);
        std::printf("  %6zu versions  %9.2f ms  %9.2f ms  (%.2f / %.2f us per version)\n", n, mixed, ascending,
                    mixed * 1000.0 / static_cast<double>(n), ascending * 1000.0 / static_cast<double>(n));
    }
    target("build_version_list over 50,000 versions, ms", largest_ms, 100.0);

    // The whole command: settings, a local catalog, the 50,000-version
    // manifest read and parsed, the list built and written.
    const std::string driver = (fs::read_symlink("/proc/self/exe").parent_path() / "qsp-invoke").string();
    if (!fs::exists(driver)) {
        std::fprintf(stderr, "build qsp-invoke first (%s)\n", driver.c_str());
        return 1;
    }
    char tmpl[] = "/tmp/qsp-versions-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const fs::path root = tmpl;
    for (const char* sub : {"home", "data", "tmp", "catalog"}) fs::create_directories(root / sub);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("TMPDIR", (root / "tmp").c_str(), 1);

    qsp::PluginManifest m = manifest_with(oldest_first(50000));
    qsp::PlatformPackage p;
    p.platform = "windows";
    p.arch = "x86_64";
    p.downloadUrl = "p.zip";
    p.sha256 = std::string(64, '0');
    p.bundleName = "P.ofx.bundle";
    p.bundleIdentifier = "com.p";
    p.installPath = (root / "ofx").string();
    m.platforms.push_back(p);
    std::ofstream(root / "catalog" / "p.json") << qsp::to_compact_json(qsp::Json(m));
    qsp::Json entry = {{"pluginId", "p"}, {"displayName", "P"}, {"manifestUrl", "p.json"}};
    std::ofstream(root / "catalog" / "index.json")
        << qsp::to_compact_json(qsp::Json{{"plugins", qsp::Json::array({entry})}});
    qsp::Settings s;
    s.developerMode = true;
    s.catalogUrl = (root / "catalog" / "index.json").string();
    qsp::save_settings(s);

    std::vector<double> times;
    bool failed = false;
    for (int r = 0; r < 5; ++r) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = (root / "out.txt").string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string cmd = "plugin_versions", args = "{\"pluginId\":\"p\"}";
        char* argv[] = {const_cast<char*>(driver.c_str()), cmd.data(), args.data(), nullptr};
        auto t = Clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, driver.c_str(), &actions, nullptr, argv, environ) != 0) return 1;
        int status = 0;
        waitpid(pid, &status, 0);
        times.push_back(ms_since(t));
        posix_spawn_file_actions_destroy(&actions);
        std::ifstream in(out);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("resolve [") == std::string::npos) failed = true;
    }
    std::sort(times.begin(), times.end());
    std::error_code ec;
    fs::remove_all(root, ec);
    if (failed) {
        std::fprintf(stderr, "plugin_versions failed\n");
        return 1;
    }
    std::printf("versions: plugin_versions through the driver, 50,000 versions, median of 5: %.1f ms\n",
                times[times.size() / 2]);
    target("plugin_versions over 50,000 versions, seconds", times[times.size() / 2] / 1000.0, 1.0);
    std::printf("versions: %s\n", g_missed == 0 ? "every target met" : "SOME TARGETS MISSED");
    return 0;
}
