// The Windows build of the headless driver (qsp-invoke.exe), run under wine
// against catalogs that a server of this process serves on 127.0.0.1, with
// the plugin folder a real folder of this machine reached through wine's
// drive Z:.
//
// QSP_WINDOWS_INVOKE names the cross-built qsp-invoke.exe and WINEPREFIX a
// wine prefix (scripts/windows-check.sh sets both); without the first every
// test skips. The driver's data folder is the prefix's local application-data
// folder joined with "Quelm Sadrin Plugins"; each test starts and ends
// without it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/version.hpp"
#include "installer/unpack_fixtures.hpp"
#include "platform/sha256.hpp"
#include "support/http_server.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::HttpServer;
using test::make_temp_dir;
using test::read_file;
using test::write_file;

// ---- running the driver under wine -------------------------------------------------

// The environment this program was started with. The test main moves HOME,
// TMPDIR and the XDG folders into its sandbox, but wine finds the server of
// its prefix through the caller's own TMPDIR: a second server on the same
// prefix would share its registry files.
std::vector<std::string> launch_environment() {
    std::ifstream in("/proc/self/environ", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t end = all.find('\0', pos);
        if (end == std::string::npos) end = all.size();
        if (end > pos) out.push_back(all.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

std::optional<std::string> launch_variable(const std::string& name) {
    for (const std::string& entry : launch_environment())
        if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    return std::nullopt;
}

// wine64 from the caller's PATH, else Debian's place for it.
fs::path find_wine() {
    const std::string path = launch_variable("PATH").value_or("/usr/bin:/bin");
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find(':', pos);
        if (end == std::string::npos) end = path.size();
        const fs::path candidate = fs::path(path.substr(pos, end - pos)) / "wine64";
        if (end > pos && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        pos = end + 1;
    }
    return "/usr/lib/wine/wine64";
}

struct WineRun {
    int exit_code = -1;
    long long millis = 0;  // from the start of wine to its end
    std::string out;
    std::string err;
    bool answered = false;
    bool resolved = false;
    std::string answer;        // the text after "resolve " or "reject "
    std::vector<json> events;  // the lines before the answer

    // The answer read as JSON (a rejection of the command's own is a
    // CommandError's JSON text).
    json answer_json() const { return json::parse(answer); }

    // The phases of the "plugin-progress" events, a repeated phase once.
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const json& e : events) {
            if (e.value("event", "") != "plugin-progress") continue;
            const std::string phase = e["payload"].value("phase", "");
            if (out.empty() || out.back() != phase) out.push_back(phase);
        }
        return out;
    }

    std::string describe() const {
        return "exit " + std::to_string(exit_code) + " after " + std::to_string(millis) + " ms\nout:\n" + out +
               "\nerr:\n" + err;
    }
};

// Variables of this process that must not reach the driver.
const std::set<std::string> WITHHELD = {"QSP_PROGRESS_PACE_MS", "QSP_TEST_CA_FILE", "QSP_TEST_UPDATE_FEED",
                                        "QSP_TEST_UPDATE_KEY"};

// Runs `wine64 <program> <args...>` once with the caller's environment and
// `extra` on top, stdin from /dev/null; ends it after two minutes.
WineRun run_wine_once(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env;
    for (const std::string& entry : launch_environment()) {
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = entry.substr(0, eq);
        if (!WITHHELD.contains(name)) env[name] = entry.substr(eq + 1);
    }
    env.try_emplace("WINEDEBUG", "-all");
    env.try_emplace("WINEDLLOVERRIDES", "winemenubuilder.exe=d");
    for (const auto& [name, value] : extra) env[name] = value;

    std::vector<std::string> env_texts;
    for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_texts{find_wine().string()};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_texts) argv.push_back(a.data());
    argv.push_back(nullptr);

    const fs::path dir = make_temp_dir("wine-run");
    const std::string out_path = (dir / "out").string();
    const std::string err_path = (dir / "err").string();

    WineRun run;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) return run;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::minutes(2);
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0) return run;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "wine did not end within two minutes: " << argv_texts[1];
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    run.out = read_file(out_path);
    run.err = read_file(err_path);

    std::size_t pos = 0;
    while (pos < run.out.size()) {
        std::size_t end = run.out.find('\n', pos);
        if (end == std::string::npos) end = run.out.size();
        std::string line = run.out.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = end + 1;
        if (line.rfind("resolve ", 0) == 0 || line.rfind("reject ", 0) == 0) {
            run.answered = true;
            run.resolved = line[2] == 's';
            run.answer = line.substr(line.find(' ') + 1);
        } else if (!line.empty()) {
            run.events.push_back(json::parse(line, nullptr, /*allow_exceptions=*/false));
        }
    }
    return run;
}

// Whether wine failed before the program ran: a failure status and not a
// line on stdout, and on stderr nothing of the driver's own (its messages
// start with "qsp-invoke") nor a crash.
bool never_ran(const WineRun& run) {
    return run.exit_code > 0 && run.out.empty() && run.err.find("qsp-invoke") == std::string::npos &&
           run.err.find("Unhandled") == std::string::npos;
}

// run_wine_once, started once more when wine ended before the program ran:
// a start of wine can fail on its own on a busy machine (seen once: status
// 1 after 31 ms), and what the tests check is the driver's behaviour, not
// wine's start. What the failed start printed is noted.
WineRun run_wine(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    WineRun run = run_wine_once(args, extra);
    if (!never_ran(run)) return run;
    std::cerr << "wine ended before the program ran; starting it once more. The first start: " << run.describe()
              << std::endl;
    return run_wine_once(args, extra);
}

// The Windows form of a folder of this machine: wine's drive Z: is "/".
std::string windows_path(const fs::path& p) {
    std::string text = "Z:" + p.string();
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

std::string sha256_hex(const std::string& bytes) {
    Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.finish_hex();
}

json read_json(const fs::path& path) { return json::parse(read_file(path)); }

std::string base64(const std::string& bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? ALPHABET[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? ALPHABET[n & 63] : '=';
    }
    return out;
}

// ---- the catalog -------------------------------------------------------------------------

constexpr const char* INSTALLED_AT = "2026-01-02T03:04:05+00:00";

struct CatalogPlugin {
    std::string id;
    std::string name;
    std::string version;
    std::string bundle;        // the bundle folder's name
    std::string package_file;  // beside the manifest
    std::string sha256 = std::string(64, '0');
    json available = json::array();  // availableVersions
    json icon = nullptr;             // the manifest's iconUrl
};

class WindowsInvoke : public ::testing::Test {
protected:
    void SetUp() override {
        const char* exe = std::getenv("QSP_WINDOWS_INVOKE");
        if (exe == nullptr || *exe == '\0') GTEST_SKIP() << "QSP_WINDOWS_INVOKE names no cross-built qsp-invoke.exe";
        exe_ = fs::absolute(exe);
        ASSERT_TRUE(fs::is_regular_file(exe_)) << exe_;
        const std::optional<std::string> prefix = launch_variable("WINEPREFIX");
        ASSERT_TRUE(prefix && !prefix->empty()) << "WINEPREFIX names no wine prefix";
        prefix_ = *prefix;
        ASSERT_NO_FATAL_FAILURE(find_profile());
        std::error_code ec;
        ASSERT_EQ(fs::read_symlink(prefix_ / "dosdevices" / "z:", ec), fs::path("/"))
            << "the prefix's drive Z: is not the root folder";

        data_dir_ = profile_ / "AppData" / "Local" / "Quelm Sadrin Plugins";
        fs::remove_all(data_dir_);
        temp_before_ = temp_entries();

        // Blanks, an apostrophe and letters beyond ASCII on the way to the
        // plugin folder.
        plugin_root_ = make_temp_dir("machine") / "Program Files" / "Bob's OFX" / "Plug-ins \xC3\xA9t\xC3\xA9";
        server_ = std::make_unique<HttpServer>();
    }

    void TearDown() override {
        if (!data_dir_.empty()) fs::remove_all(data_dir_);
    }

    // The prefix's user folder (the caller's user name, else the one user
    // that wineboot made).
    void find_profile() {
        const fs::path users = prefix_ / "drive_c" / "users";
        if (!fs::is_directory(users)) {
            const WineRun boot = run_wine({"wineboot"});
            ASSERT_TRUE(fs::is_directory(users)) << boot.describe();
        }
        if (const auto user = launch_variable("USER"); user && fs::is_directory(users / *user)) {
            profile_ = users / *user;
            return;
        }
        for (const auto& e : fs::directory_iterator(users)) {
            if (e.is_directory() && e.path().filename() != "Public") {
                profile_ = e.path();
                return;
            }
        }
        FAIL() << "no user folder in " << users;
    }

    // Entries of the prefix's temporary folders that look like the staging
    // and elevation folders of a plugin action.
    std::set<fs::path> temp_entries() const {
        std::set<fs::path> out;
        for (const fs::path& dir : {profile_ / "Temp", profile_ / "AppData" / "Local" / "Temp"}) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir, ec)) {
                const std::string name = e.path().filename().string();
                if (name.rfind("qsp-stage-", 0) == 0 || (name.rfind(".tmp", 0) == 0 && name.size() == 10))
                    out.insert(e.path());
            }
        }
        return out;
    }

    WineRun invoke(const std::string& command, const json& args = json::object(),
                   const std::map<std::string, std::string>& extra = {}) {
        return run_wine({exe_.string(), command, args.dump()}, extra);
    }

    std::string catalog_url() const { return server_->url("/catalog/index.json"); }
    std::string plugin_root_text() const { return windows_path(plugin_root_); }
    fs::path bundle_folder(const CatalogPlugin& p) const { return plugin_root_ / p.bundle; }
    std::string bundle_text(const CatalogPlugin& p) const { return plugin_root_text() + "\\" + p.bundle; }

    void write_settings() { write_settings(catalog_url()); }
    void write_settings(const std::string& address) {
        write_file(
            data_dir_ / "settings.json",
            json{{"catalogUrl", address}, {"channel", "stable"}, {"theme", "system"}, {"developerMode", true}}.dump(2));
    }

    // install-state.json with one record per (plugin, version).
    void write_install_records(const std::vector<std::pair<CatalogPlugin, std::string>>& records) {
        json installs = json::object();
        for (const auto& [p, version] : records) {
            installs[p.id + "::" + bundle_text(p)] = {{"pluginId", p.id},
                                                      {"bundlePath", bundle_text(p)},
                                                      {"installedVersion", version},
                                                      {"bundleIdentifier", "com.example." + p.id},
                                                      {"installedAt", INSTALLED_AT}};
        }
        write_file(data_dir_ / "install-state.json", json{{"installs", installs}}.dump(2));
    }

    // One plugin's entry in the catalog index.
    static json index_entry(const CatalogPlugin& p, const std::string& manifest_ref) {
        return {{"pluginId", p.id},           {"displayName", p.name}, {"manifestUrl", manifest_ref},
                {"betaManifestUrl", nullptr}, {"iconUrl", nullptr},    {"summary", p.name + " for the catalog"}};
    }

    // The plugin's manifest: a package for another system first, then the
    // Windows one, into the plugin folder.
    json manifest_doc(const CatalogPlugin& p) const {
        const json other_system = {{"platform", "macos"},
                                   {"arch", "universal"},
                                   {"downloadUrl", "mac-" + p.package_file},
                                   {"sha256", std::string(64, 'a')},
                                   {"packageType", "zip"},
                                   {"bundleName", p.bundle},
                                   {"bundleIdentifier", "com.example." + p.id},
                                   {"installPath", "/Library/OFX/Plugins"},
                                   {"minManagerVersion", nullptr},
                                   {"hostProcesses", json::array()}};
        const json windows = {{"platform", "windows"},
                              {"arch", "x86_64"},
                              {"downloadUrl", p.package_file},
                              {"sha256", p.sha256},
                              {"packageType", "zip"},
                              {"bundleName", p.bundle},
                              {"bundleIdentifier", "com.example." + p.id},
                              {"installPath", plugin_root_text()},
                              {"minManagerVersion", nullptr},
                              {"hostProcesses", {"Resolve.exe"}}};
        return {{"pluginId", p.id},
                {"displayName", p.name},
                {"version", p.version},
                {"releaseDate", "2026-03-01"},
                {"releaseNotesUrl", "notes.html"},
                {"releaseNotes", {"What " + p.version + " brings."}},
                {"summary", nullptr},
                {"iconUrl", p.icon},
                {"platforms", {other_system, windows}},
                {"availableVersions", p.available}};
    }

    // Serves the index of `plugins` and each one's manifest; the settings
    // point at it.
    void serve_catalog(const std::vector<CatalogPlugin>& plugins) {
        json entries = json::array();
        for (const CatalogPlugin& p : plugins) {
            entries.push_back(index_entry(p, p.id + "/manifest.json"));
            server_->route("/catalog/" + p.id + "/manifest.json", manifest_doc(p).dump(2));
        }
        server_->route("/catalog/index.json", json{{"generatedAt", nullptr}, {"plugins", entries}}.dump(2));
        write_settings();
    }

    // The same catalog as files: `dir`/index.json, each manifest in a folder
    // named after its plugin, named from the index with a backslash.
    void write_local_catalog(const fs::path& dir, const std::vector<CatalogPlugin>& plugins) {
        json entries = json::array();
        for (const CatalogPlugin& p : plugins) {
            entries.push_back(index_entry(p, p.id + "\\manifest.json"));
            write_file(dir / p.id / "manifest.json", manifest_doc(p).dump(2));
        }
        write_file(dir / "index.json", json{{"generatedAt", nullptr}, {"plugins", entries}}.dump(2));
    }

    // The plugin's zip package (one bundle folder) served beside its
    // manifest; returns its bytes.
    std::string serve_package(CatalogPlugin& p) {
        const fs::path zip = make_temp_dir("package") / p.package_file;
        test::write_zip(zip, {
                                 test::ArchiveItem::folder(p.bundle),
                                 test::ArchiveItem::folder(p.bundle + "/Contents"),
                                 test::ArchiveItem::folder(p.bundle + "/Contents/Win64"),
                                 test::ArchiveItem::file(p.bundle + "/Contents/Win64/" + p.name + ".ofx",
                                                         p.name + " binary " + p.version),
                             });
        const std::string bytes = read_file(zip);
        p.sha256 = sha256_hex(bytes);
        server_->route("/catalog/" + p.id + "/" + p.package_file, bytes, "application/zip");
        return bytes;
    }

    fs::path exe_;
    fs::path prefix_;
    fs::path profile_;
    fs::path data_dir_;
    fs::path plugin_root_;
    std::set<fs::path> temp_before_;
    std::unique_ptr<HttpServer> server_;
};

CatalogPlugin tint() { return {"tint", "Tint", "2.0.0", "Tint.ofx.bundle", "tint-2.0.0.zip"}; }
CatalogPlugin glow() { return {"glow", "Glow", "3.0.0", "Glow.ofx.bundle", "glow-3.0.0.zip"}; }
CatalogPlugin dim() { return {"dim", "Dim", "1.2.0", "Dim.ofx.bundle", "dim-1.2.0.zip"}; }
CatalogPlugin haze() { return {"haze", "Haze", "0.9.0", "Haze.ofx.bundle", "haze-0.9.0.zip"}; }

// ---- dashboard_state ---------------------------------------------------------------------

// Four plugins, one per installed state: a recorded install of an older
// version, a bundle carrying the install marker of the current one, a bundle
// of unknown origin and no bundle at all.
TEST_F(WindowsInvoke, DashboardShowsTheServedCatalogAndThePluginFolder) {
    const std::vector<CatalogPlugin> plugins = {tint(), glow(), dim(), haze()};
    serve_catalog(plugins);
    write_install_records({{tint(), "1.0.0"}});
    write_file(bundle_folder(tint()) / "Contents" / "Win64" / "Tint.ofx", "old");
    write_file(bundle_folder(glow()) / "Contents" / "Resources" / "quelm-sadrin-plugins.install.json",
               json{{"pluginId", "glow"},
                    {"installedVersion", "3.0.0"},
                    {"bundleIdentifier", "com.example.glow"},
                    {"installedAt", INSTALLED_AT}}
                   .dump());
    fs::create_directories(bundle_folder(dim()) / "Contents");

    const WineRun run = invoke("dashboard_state");
    ASSERT_TRUE(run.answered && run.resolved) << run.describe();
    EXPECT_EQ(run.exit_code, 0);
    const json reply = run.answer_json();
    EXPECT_EQ(
        reply["manager"],
        (json{
            {"appVersion", APP_VERSION}, {"platform", "windows"}, {"arch", "x86_64"}, {"catalogUrl", catalog_url()}}));
    EXPECT_EQ(reply["catalogSource"], catalog_url());
    EXPECT_EQ(reply["channel"], "stable");
    EXPECT_EQ(reply["catalogOffline"], false);
    EXPECT_TRUE(reply["catalogCachedAt"].is_null());

    struct Expected {
        const char* id;
        const char* state;
        bool installed;
        bool managed;
        json installed_version;
    } expected[] = {
        {"tint", "updateAvailable", true, true, "1.0.0"},
        {"glow", "upToDate", true, true, "3.0.0"},
        {"dim", "unmanaged", true, false, nullptr},
        {"haze", "notInstalled", false, false, nullptr},
    };
    ASSERT_EQ(reply["plugins"].size(), std::size(expected)) << run.answer;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const json& view = reply["plugins"][i];
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(view["pluginId"], expected[i].id);
        EXPECT_EQ(view["state"], expected[i].state);
        EXPECT_EQ(view["installed"], expected[i].installed);
        EXPECT_EQ(view["managed"], expected[i].managed);
        EXPECT_EQ(view["installedVersion"], expected[i].installed_version);
        EXPECT_EQ(view["needsUpdate"], std::string(expected[i].state) == "updateAvailable");
        EXPECT_EQ(view["availableVersion"], plugins[i].version);
        EXPECT_EQ(view["installPath"], plugin_root_text());
        EXPECT_EQ(view["bundleName"], plugins[i].bundle);
        EXPECT_EQ(view["releaseNotesUrl"], server_->url("/catalog/" + plugins[i].id + "/notes.html"));
        EXPECT_EQ(view["summary"], plugins[i].name + " for the catalog");
    }

    // One request each for the index and the manifests, as the catalog
    // client sends them.
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1 + plugins.size());
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("user-agent"), std::string("QuelmSadrinPlugins/") + APP_VERSION);
        EXPECT_EQ(r.header("cache-control"), "no-cache");
    }

    // The complete load is kept for offline use, with the download
    // addresses resolved.
    const json cache = read_json(data_dir_ / "catalog-cache.json");
    EXPECT_EQ(cache["version"], 1);
    EXPECT_EQ(cache["source"], catalog_url());
    EXPECT_EQ(cache["channel"], "stable");
    ASSERT_EQ(cache["plugins"].size(), plugins.size());
    EXPECT_EQ(cache["plugins"][0]["manifest"]["platforms"][1]["downloadUrl"],
              server_->url("/catalog/tint/tint-2.0.0.zip"));
}

// A catalog in local files, named by a Windows path and by a file://
// address: the manifest, icon and release-notes addresses are resolved by
// the Windows path rules, a local icon is inlined and a missing one dropped.
TEST_F(WindowsInvoke, DashboardReadsACatalogFromLocalFiles) {
    const fs::path dir = make_temp_dir("local-catalog") / "Catalog \xC3\xA9t\xC3\xA9";
    CatalogPlugin with_icon = tint();
    with_icon.icon = "icon.png";
    CatalogPlugin missing_icon = glow();
    missing_icon.icon = "missing.png";
    write_local_catalog(dir, {with_icon, missing_icon});
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    write_file(dir / "tint" / "icon.png", png);

    const std::string backslashed = windows_path(dir);
    std::string slashed = backslashed;
    for (char& c : slashed)
        if (c == '\\') c = '/';
    const struct {
        std::string address;
        std::string folder;  // the catalog folder as the resolved addresses begin
    } cases[] = {
        {backslashed + "\\index.json", backslashed},
        {"file://" + slashed + "/index.json", slashed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        fs::remove_all(data_dir_);
        write_settings(c.address);
        const WineRun run = invoke("dashboard_state");
        ASSERT_TRUE(run.answered && run.resolved) << run.describe();
        const json reply = run.answer_json();
        EXPECT_EQ(reply["catalogSource"], c.address);
        EXPECT_EQ(reply["catalogOffline"], false);
        ASSERT_EQ(reply["plugins"].size(), 2u) << run.describe();
        EXPECT_EQ(reply["plugins"][0]["iconUrl"], "data:image/png;base64," + base64(png));
        EXPECT_EQ(reply["plugins"][0]["releaseNotesUrl"], c.folder + "\\tint\\notes.html");
        EXPECT_TRUE(reply["plugins"][1]["iconUrl"].is_null());
        EXPECT_EQ(reply["plugins"][1]["releaseNotesUrl"], c.folder + "\\glow\\notes.html");
        EXPECT_NE(run.err.find("Skipping icon " + c.folder + "\\glow\\missing.png: "), std::string::npos) << run.err;
        EXPECT_EQ(read_json(data_dir_ / "catalog-cache.json")["source"], c.address);
    }
}

// ---- plugin_versions ---------------------------------------------------------------------

TEST_F(WindowsInvoke, PluginVersionsRelateToTheRecordedInstall) {
    CatalogPlugin p = tint();
    p.available = json::array({
        {{"version", "1.0.0"},
         {"releaseDate", "2025-06-01"},
         {"manifestUrl", "1.0.0.json"},
         {"releaseNotes", {"First."}}},
        {{"version", "1.5.0"},
         {"releaseDate", nullptr},
         {"manifestUrl", "1.5.0.json"},
         {"releaseNotes", json::array()}},
    });
    serve_catalog({p});
    write_install_records({{p, "1.5.0"}});
    write_file(bundle_folder(p) / "Contents" / "Win64" / "Tint.ofx", "1.5.0");

    const WineRun run = invoke("plugin_versions", {{"pluginId", "tint"}});
    ASSERT_TRUE(run.answered && run.resolved) << run.describe();
    EXPECT_EQ(run.answer_json(), json::parse(R"([
        {"version":"2.0.0","releaseDate":"2026-03-01","releaseNotes":["What 2.0.0 brings."],"isCurrent":true,
         "relation":"newer"},
        {"version":"1.5.0","releaseDate":null,"releaseNotes":[],"isCurrent":false,"relation":"installed"},
        {"version":"1.0.0","releaseDate":"2025-06-01","releaseNotes":["First."],"isCurrent":false,
         "relation":"older"}
    ])"));

    // The identifier is matched exactly.
    const WineRun other = invoke("plugin_versions", {{"pluginId", "Tint"}});
    ASSERT_TRUE(other.answered && !other.resolved) << other.describe();
    EXPECT_EQ(other.exit_code, 0);
    EXPECT_EQ(other.answer_json()["details"], "`Tint` is not in the catalog");
}

// ---- offline -----------------------------------------------------------------------------

// The server stops after one complete load: the dashboard comes from
// catalog-cache.json, marked offline, and the version list waits for the
// catalog; without the cache the dashboard fails as a network failure.
TEST_F(WindowsInvoke, WithTheServerStoppedTheCachedCatalogIsShown) {
    serve_catalog({tint(), glow()});
    write_install_records({{tint(), "1.0.0"}});
    write_file(bundle_folder(tint()) / "Contents" / "Win64" / "Tint.ofx", "old");

    const WineRun online = invoke("dashboard_state");
    ASSERT_TRUE(online.answered && online.resolved) << online.describe();
    const json cache = read_json(data_dir_ / "catalog-cache.json");
    const std::string url = catalog_url();
    server_.reset();

    const WineRun offline = invoke("dashboard_state");
    ASSERT_TRUE(offline.answered && offline.resolved) << offline.describe();
    const json reply = offline.answer_json();
    EXPECT_EQ(reply["catalogOffline"], true);
    EXPECT_EQ(reply["catalogCachedAt"], cache["cachedAt"]);
    EXPECT_EQ(reply["catalogSource"], url);
    EXPECT_EQ(reply["manager"]["catalogUrl"], url);
    EXPECT_EQ(reply["plugins"], online.answer_json()["plugins"]) << "the same views, the same installed states";
    EXPECT_EQ(read_json(data_dir_ / "catalog-cache.json"), cache) << "an offline reply leaves the cache as it was";

    const WineRun versions = invoke("plugin_versions", {{"pluginId", "tint"}});
    ASSERT_TRUE(versions.answered && !versions.resolved) << versions.describe();
    EXPECT_EQ(versions.answer_json()["code"], "catalog_offline");
    EXPECT_EQ(versions.answer_json()["details"], "This version list is paused until the catalog loads");

    fs::remove(data_dir_ / "catalog-cache.json");
    const WineRun failed = invoke("dashboard_state");
    ASSERT_TRUE(failed.answered && !failed.resolved) << failed.describe();
    const json error = failed.answer_json();
    EXPECT_EQ(error["code"], "network_unavailable") << error.dump();
    EXPECT_EQ(error["details"].get<std::string>().rfind("Failed to load the catalog index from " + url + ": ", 0), 0u)
        << error.dump();
    EXPECT_EQ(error["catalogUrl"], url);
    EXPECT_EQ(error["channel"], "stable");
}

// ---- an install up to the elevated worker ------------------------------------------------

// The package is downloaded (or, from a catalog in local files, copied) and
// checked; then either the checksum refuses it or the elevated worker never
// runs (wine's powershell.exe is a stand-in that ends at once; with it
// switched off nothing can be started). Each
// ends as a clean rejection: no bundle, no record, no staging or elevation
// folder, and one failed entry in the activity log.
TEST_F(WindowsInvoke, AnInstallThatCannotFinishLeavesNothingBehind) {
    struct Case {
        const char* name;
        bool local;
        bool wrong_checksum;
        const char* dll_overrides;
        const char* code;
        const char* details_start;
        std::vector<std::string> phases;
    } cases[] = {
        {"wine's powershell.exe",
         false,
         false,
         nullptr,
         "unknown",
         "The plugin could not be installed: The privileged command ended before its worker started",
         {"preparing", "downloading", "verifying", "extracting", "waitingForAdmin"}},
        {"no powershell.exe",
         false,
         false,
         "winemenubuilder.exe=d;powershell.exe=d",
         "unknown",
         "The plugin could not be installed: Failed to request administrator privileges: ",
         {"preparing", "downloading", "verifying", "extracting", "waitingForAdmin"}},
        {"local catalog and package",
         true,
         false,
         nullptr,
         "unknown",
         "The plugin could not be installed: The privileged command ended before its worker started",
         {"preparing", "downloading", "verifying", "extracting", "waitingForAdmin"}},
        {"wrong checksum",
         false,
         true,
         nullptr,
         "checksum_mismatch",
         "Checksum mismatch",
         {"preparing", "downloading", "verifying"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir_);
        server_ = std::make_unique<HttpServer>();
        CatalogPlugin p = tint();
        const std::string package = serve_package(p);
        if (c.wrong_checksum) p.sha256 = sha256_hex("something else");
        serve_catalog({p});
        if (c.local) {
            const fs::path dir = make_temp_dir("local-catalog");
            write_local_catalog(dir, {p});
            write_file(dir / "tint" / p.package_file, package);
            write_settings(windows_path(dir / "index.json"));
        }

        std::map<std::string, std::string> extra;
        if (c.dll_overrides != nullptr) extra["WINEDLLOVERRIDES"] = c.dll_overrides;
        const WineRun run =
            invoke("apply_plugin_action", {{"pluginId", "tint"}, {"action", "install"}, {"version", nullptr}}, extra);
        EXPECT_EQ(run.exit_code, 0);
        if (!run.answered || run.resolved) {
            ADD_FAILURE() << "not a rejection: " << run.describe();
            continue;
        }
        const json error = run.answer_json();
        EXPECT_EQ(error["code"], c.code) << error.dump();
        const std::string details = error["details"];
        EXPECT_EQ(details.rfind(c.details_start, 0), 0u) << details;
        EXPECT_EQ(run.phases(), c.phases) << run.out;
        EXPECT_EQ(server_->request_count("/catalog/tint/tint-2.0.0.zip"), c.local ? 0u : 1u);

        // Nothing in the plugin folder, no record, no temporary folder.
        std::error_code ec;
        EXPECT_TRUE(!fs::exists(plugin_root_, ec) || fs::is_empty(plugin_root_, ec));
        if (fs::exists(data_dir_ / "install-state.json")) {
            EXPECT_TRUE(read_json(data_dir_ / "install-state.json")["installs"].empty());
        }
        EXPECT_EQ(temp_entries(), temp_before_);

        // The failure is in the activity log with the rejection's texts.
        const json log = read_json(data_dir_ / "activity-log.json");
        ASSERT_EQ(log["entries"].size(), 1u) << log.dump();
        const json& entry = log["entries"][0];
        EXPECT_EQ(entry["pluginId"], "tint");
        EXPECT_EQ(entry["action"], "install");
        EXPECT_EQ(entry["outcome"], "failed");
        EXPECT_EQ(entry["summary"], error["summary"]);
        EXPECT_EQ(entry["details"], error["details"]);
    }
}

// A managed bundle whose removal cannot run stays where it is, and so does
// its record.
TEST_F(WindowsInvoke, AnUninstallThatCannotRunKeepsTheBundleAndItsRecord) {
    serve_catalog({tint()});
    write_install_records({{tint(), "2.0.0"}});
    const fs::path binary = bundle_folder(tint()) / "Contents" / "Win64" / "Tint.ofx";
    write_file(binary, "Tint binary 2.0.0");
    const json installs_before = read_json(data_dir_ / "install-state.json");

    const WineRun run =
        invoke("apply_plugin_action", {{"pluginId", "tint"}, {"action", "uninstall"}, {"version", nullptr}});
    ASSERT_TRUE(run.answered && !run.resolved) << run.describe();
    const json error = run.answer_json();
    EXPECT_EQ(error["details"],
              "The plugin could not be removed: The privileged command ended before its worker started");
    EXPECT_EQ(run.phases(), (std::vector<std::string>{"preparing", "waitingForAdmin"})) << run.out;

    EXPECT_EQ(read_file(binary), "Tint binary 2.0.0");
    EXPECT_EQ(read_json(data_dir_ / "install-state.json"), installs_before);
    EXPECT_EQ(temp_entries(), temp_before_);
    const json log = read_json(data_dir_ / "activity-log.json");
    ASSERT_EQ(log["entries"].size(), 1u) << log.dump();
    EXPECT_EQ(log["entries"][0]["action"], "uninstall");
    EXPECT_EQ(log["entries"][0]["outcome"], "failed");
    EXPECT_EQ(log["entries"][0]["details"], error["details"]);

    // The page reads the same entry through the command.
    const WineRun listed = invoke("activity_log");
    ASSERT_TRUE(listed.answered && listed.resolved) << listed.describe();
    EXPECT_EQ(listed.answer_json(), log["entries"]);
}

}  // namespace
}  // namespace qsp
