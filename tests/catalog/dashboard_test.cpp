/*
 * Runs dashboard_state against a local HTTP(S) server or catalog folders. It checks the returned
 * state, the stderr lines, and what is left in the catalog cache. Online, every entry's manifest
 * is fetched and its addresses resolved, and the cache is rewritten only when every entry loaded.
 * When the index cannot load, a cache for the same source and channel serves the dashboard marked
 * offline. dashboard_error_json turns a failure into rejection JSON whose code follows the error
 * text; it adds the stored catalog address and channel when the settings can be read.
 */
#include <gtest/gtest.h>

#include "base/version.hpp"
#include "catalog/catalog_cache.hpp"
#include "catalog/dashboard.hpp"
#include "catalog/icons.hpp"
#include "catalog_fixtures.hpp"
#include "state/install_state.hpp"
#include "support/errors.hpp"
#include "support/http_server.hpp"
#include "support/test_env.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;

Json parsed(const std::string& text) { return Json::parse(text); }

// A catalog-relative local reference joined to its folder as the system
// joins paths: "\" between them on Windows, the reference's own "/" kept.
std::string joined(const std::string& folder, const std::string& reference) {
    return folder + (test::ON_WINDOWS ? "\\" : "/") + reference;
}

class Dashboard : public ::testing::Test {
protected:
    // Clears settings, install state and cache before each test, and trusts the test CA where the
    // server speaks HTTPS.
    void SetUp() override {
        test::reset_data_dir();
        test::trust_test_ca();
    }

    HttpServer server{test::catalog_scheme()};
    fs::path ofx = test::make_temp_dir("ofx");

    std::string index_url() const { return server.url("/catalog/index.json"); }

    // Serves an index of the ids, each manifest at /catalog/plugins/<id>.json
    // with one Windows package installed under `ofx`.
    void serve_catalog(const std::vector<std::string>& ids) {
        std::vector<CatalogEntry> entries;
        for (const auto& id : ids) {
            CatalogEntry e = test::make_entry(id, "plugins/" + id + ".json");
            e.iconUrl = "icons/" + id + ".png";
            entries.push_back(e);
            PluginManifest m = test::make_manifest(
                id, "2.0.0", {test::windows_package(ofx.string(), id + ".ofx.bundle", "../dl/" + id + ".zip")});
            server.route("/catalog/plugins/" + id + ".json", test::manifest_json(m));
        }
        server.route("/catalog/index.json", test::index_json(entries));
    }

    // The full text of the error dashboard_state throws, or "<no failure>".
    std::string failure_of_dashboard() {
        return test::error_of([] { dashboard_state(); }, "<no failure>");
    }
};

TEST_F(Dashboard, OnlineShowsEveryPluginWritesTheCacheAndInlinesNothingRemote) {
    serve_catalog({"a", "b", "c"});
    test::store_catalog_settings(index_url());
    // b is installed by this program at 1.0.0.
    fs::create_directories(ofx / "b.ofx.bundle");
    // A record for b together with its bundle folder on disk at 1.0.0 makes b an update to 2.0.0;
    // a has neither and is not installed.
    ManagedInstallState state;
    InstallRecord r;
    r.pluginId = "b";
    r.bundlePath = bundle_path_text(ofx.string(), "b.ofx.bundle");
    r.installedVersion = "1.0.0";
    r.bundleIdentifier = "com.example.p";
    r.installedAt = "2026-01-01T00:00:00+00:00";
    // Records are keyed by plugin id and bundle path together.
    state.installs[install_key("b", r.bundlePath)] = r;
    save_install_state(state);

    testing::internal::CaptureStderr();
    DashboardState d = dashboard_state();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(d.manager.appVersion, APP_VERSION);
    EXPECT_EQ(d.manager.platform, "windows");
    EXPECT_EQ(d.manager.arch, "x86_64");
    EXPECT_EQ(d.manager.catalogUrl, index_url());
    EXPECT_EQ(d.catalogSource, index_url());
    EXPECT_FALSE(d.catalogOffline);
    EXPECT_EQ(d.catalogCachedAt, std::nullopt);
    ASSERT_EQ(d.plugins.size(), 3u);
    EXPECT_EQ(d.plugins[0].pluginId, "a");
    EXPECT_EQ(d.plugins[0].state, PluginState::NotInstalled);
    EXPECT_EQ(d.plugins[1].state, PluginState::UpdateAvailable);
    EXPECT_EQ(d.plugins[1].installedVersion, OptString("1.0.0"));
    // For a web catalog the icon stays an address resolved against the index, and the notes
    // resolve against the manifest's folder.
    EXPECT_EQ(d.plugins[0].iconUrl, OptString(server.url("/catalog/icons/a.png")));
    EXPECT_EQ(d.plugins[0].releaseNotesUrl, OptString(server.url("/catalog/plugins/notes/a.html")));

    // Every request, index and manifests alike, asks for fresh content.
    for (const auto& req : server.requests()) EXPECT_EQ(req.header("cache-control"), "no-cache");

    auto cache = read_catalog_cache(test::cache_file_path(), index_url(), Channel::Stable);
    ASSERT_TRUE(cache.has_value());
    ASSERT_EQ(cache->plugins.size(), 3u);
    EXPECT_EQ(cache->plugins[0].entry.manifestUrl, "plugins/a.json");  // as the entry gives it
    EXPECT_EQ(cache->plugins[0].entry.iconUrl, OptString(server.url("/catalog/icons/a.png")));
    // The cached download is resolved but not normalised, so the ../ remains.
    EXPECT_EQ(cache->plugins[0].manifest.platforms[0].downloadUrl,
              OptString(server.url("/catalog/plugins/../dl/a.zip")));
    // The cache time is written with a UTC offset.
    EXPECT_NE(cache->cachedAt.find("+00:00"), std::string::npos);
}

TEST_F(Dashboard, FailingEntryIsSkippedWithALineAndTheCacheIsKept) {
    serve_catalog({"a", "b"});
    std::vector<CatalogEntry> entries = {test::make_entry("a", "plugins/a.json"),
                                         test::make_entry("gone", "plugins/gone.json"),
                                         test::make_entry("b", "plugins/b.json")};
    server.route("/catalog/index.json", test::index_json(entries));
    test::store_catalog_settings(index_url());
    // Content that is not a cache; seeing it unchanged shows a partial load never rewrites the
    // file.
    test::write_file(test::cache_file_path(), "earlier content");

    testing::internal::CaptureStderr();
    DashboardState d = dashboard_state();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(d.plugins.size(), 2u);
    EXPECT_EQ(d.plugins[0].pluginId, "a");
    EXPECT_EQ(d.plugins[1].pluginId, "b");
    std::string gone = server.url("/catalog/plugins/gone.json");
    EXPECT_EQ(err, "Skipping catalog entry gone: Failed to load manifest from " + gone +
                       ": HTTP status client error (404 Not Found) for url (" + gone + ")\n");
    EXPECT_EQ(test::read_file(test::cache_file_path()), "earlier content");
}

// With every entry failing and no cache, the error gives the count and then each entry's reason on
// its own line, in index order.
TEST_F(Dashboard, AllEntriesFailingWithoutCacheFailsWithEveryReason) {
    server.route("/catalog/index.json",
                 test::index_json({test::make_entry("x", "x.json"), test::make_entry("y", "y.json")}));
    test::store_catalog_settings(index_url(), Channel::Beta);
    testing::internal::CaptureStderr();
    std::string failure = failure_of_dashboard();
    testing::internal::GetCapturedStderr();
    std::string x = server.url("/catalog/x.json"), y = server.url("/catalog/y.json");
    EXPECT_EQ(failure,
              "The catalog listed 2 plugin(s), but none could be loaded:\n"
              "x: Failed to load manifest from " +
                  x + ": HTTP status client error (404 Not Found) for url (" + x +
                  ")\n"
                  "y: Failed to load manifest from " +
                  y + ": HTTP status client error (404 Not Found) for url (" + y + ")");
    // Rebuilt from the message text alone, the error still maps to catalog_failed, while
    // catalogUrl and channel come from the stored settings.
    Json rejection = parsed(dashboard_error_json(Error(failure)));
    EXPECT_EQ(rejection["code"], "catalog_failed");
    EXPECT_EQ(rejection["summary"], "Could not load the plugin catalog.");
    EXPECT_EQ(rejection["catalogUrl"], index_url());
    EXPECT_EQ(rejection["channel"], "beta");
    // A failed load writes no cache.
    EXPECT_FALSE(fs::exists(test::cache_file_path()));
}

TEST_F(Dashboard, UnreachableCatalogFallsBackToAMatchingCache) {
    serve_catalog({"a", "b"});
    test::store_catalog_settings(index_url());
    dashboard_state();  // writes the cache
    std::string cached_at = read_catalog_cache(test::cache_file_path(), index_url(), Channel::Stable)->cachedAt;

    // The same address, now served by nobody; a has been installed since.
    std::string dead = index_url();
    // The index now answers 503, so the cache written for this source and channel is used.
    server.route("/catalog/index.json", test::HttpReply{503, "", "text/plain", {}, {}, false, false});
    // The bundle folder now on disk, with no install record, makes a Unmanaged: install state is
    // worked out again offline rather than taken from the cache.
    fs::create_directories(ofx / "a.ofx.bundle");
    DashboardState d = dashboard_state();
    EXPECT_TRUE(d.catalogOffline);
    EXPECT_EQ(d.catalogCachedAt, OptString(cached_at));
    EXPECT_EQ(d.catalogSource, dead);
    ASSERT_EQ(d.plugins.size(), 2u);
    EXPECT_EQ(d.plugins[0].state, PluginState::Unmanaged);
    EXPECT_EQ(d.plugins[0].iconUrl, OptString(server.url("/catalog/icons/a.png")));

    // A cache for the other channel does not serve.
    test::store_catalog_settings(index_url(), Channel::Beta);
    // With no beta cache the index error itself is thrown.
    std::string failure = failure_of_dashboard();
    EXPECT_EQ(failure, "Failed to load the catalog index from " + dead +
                           ": HTTP status server error (503 Service Unavailable) for url (" + dead + ")");
}

TEST_F(Dashboard, NetworkFailureGivesNetworkUnavailableWithAddressAndChannel) {
    // Nothing listens on this port, so the connection fails and the rejection code is
    // network_unavailable.
    std::string url = "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/index.json";
    test::store_catalog_settings(url);
    std::string failure = failure_of_dashboard();
    EXPECT_EQ(failure.rfind("Failed to load the catalog index from " + url + ": error sending request for url (" + url +
                                "): tcp connect error: ",
                            0),
              0u)
        << failure;
    Json rejection = parsed(dashboard_error_json(Error(failure)));
    EXPECT_EQ(rejection["code"], "network_unavailable");
    EXPECT_EQ(rejection["catalogUrl"], url);
    EXPECT_EQ(rejection["channel"], "stable");
}

// An empty cached list still serves as offline. When every cached plugin lacks a package here,
// each copy is skipped with its own line and the index error is thrown. An unreadable cache is
// logged once, and the index error is thrown.
TEST_F(Dashboard, OfflineCacheEdgeCases) {
    std::string url = "http://127.0.0.1:" + std::to_string(test::unused_port()) + "/index.json";
    test::store_catalog_settings(url);
    CatalogCacheFile cache;
    // Version and channel are left at their defaults, and this cache still serves a stable
    // dashboard.
    cache.source = url;
    cache.cachedAt = "2026-02-02T02:02:02+00:00";
    write_catalog_cache(test::cache_file_path(), cache);
    DashboardState empty = dashboard_state();  // an empty cache is no failure
    EXPECT_TRUE(empty.catalogOffline);
    EXPECT_TRUE(empty.plugins.empty());

    CachedCatalogPlugin no_package;
    no_package.entry = test::make_entry("mac", "mac.json");
    no_package.manifest = test::make_manifest("mac", "1.0", {});
    cache.plugins = {no_package, no_package};
    write_catalog_cache(test::cache_file_path(), cache);
    testing::internal::CaptureStderr();
    std::string failure = failure_of_dashboard();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failure.rfind("Failed to load the catalog index from " + url, 0), 0u);
    EXPECT_EQ(err,
              "Skipping cached catalog entry mac: No package for windows x86_64\n"
              "Skipping cached catalog entry mac: No package for windows x86_64\n");

    fs::remove(test::cache_file_path());
    // A folder in the cache's place makes it unreadable rather than absent.
    fs::create_directories(test::cache_file_path());
    testing::internal::CaptureStderr();
    failure = failure_of_dashboard();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failure.rfind("Failed to load the catalog index from " + url, 0), 0u);
    EXPECT_EQ(err, "Could not read the catalog cache: Failed to read the catalog cache from " +
                       test::cache_file_path().string() + ": " + test::os_errors().folder_as_file + "\n");
}

// An empty index counts as a successful load and rewrites the cache with no plugins. An index
// whose only entry has just a macOS package fails with unsupported_platform.
TEST_F(Dashboard, EmptyIndexRewritesTheCacheAndOtherPlatformOnlyIsUnsupported) {
    server.route("/catalog/index.json", test::index_json({}));
    test::store_catalog_settings(index_url());
    DashboardState d = dashboard_state();
    EXPECT_TRUE(d.plugins.empty());
    EXPECT_FALSE(d.catalogOffline);
    auto cache = read_catalog_cache(test::cache_file_path(), index_url(), Channel::Stable);
    ASSERT_TRUE(cache.has_value());
    EXPECT_TRUE(cache->plugins.empty());

    server.route("/catalog/index.json", test::index_json({test::make_entry("m", "m.json")}));
    PlatformPackage mac = test::windows_package(ofx.string());
    mac.platform = "macos";
    server.route("/catalog/m.json", test::manifest_json(test::make_manifest("m", "1.0", {mac})));
    // Removed so that no cache can serve the coming failure.
    fs::remove(test::cache_file_path());
    testing::internal::CaptureStderr();
    std::string failure = failure_of_dashboard();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Skipping catalog entry m: No package for windows x86_64\n");
    EXPECT_EQ(parsed(dashboard_error_json(Error(failure)))["code"], "unsupported_platform");
}

// Install state is read first: a folder in its place fails the dashboard before the server sees a
// single request.
TEST_F(Dashboard, UnreadableInstallStateFailsBeforeAnyRequest) {
    serve_catalog({"a"});
    test::store_catalog_settings(index_url());
    fs::create_directories(test::data_dir_path() / "install-state.json");
    std::string failure = failure_of_dashboard();
    EXPECT_EQ(failure.rfind("Failed to read install state from ", 0), 0u) << failure;
    EXPECT_EQ(server.requests().size(), 0u);
}

// On beta each entry's beta manifest is fetched, and the listed id is the entry's. Both copies of
// the repeated entry are shown. The cache stores the chosen address as manifestUrl with no beta
// address.
TEST_F(Dashboard, BetaChannelUsesTheBetaManifestAndDuplicatesStay) {
    serve_catalog({"a"});
    CatalogEntry a = test::make_entry("a", "plugins/a.json");
    a.betaManifestUrl = "plugins/a-beta.json";
    server.route("/catalog/index.json", test::index_json({a, a}));
    server.route("/catalog/plugins/a-beta.json",
                 test::manifest_json(test::make_manifest("other-id", "3.0.0-beta.1",
                                                         {test::windows_package(ofx.string(), "a.ofx.bundle")})));
    test::store_catalog_settings(index_url(), Channel::Beta);
    DashboardState d = dashboard_state();
    EXPECT_EQ(d.channel, Channel::Beta);
    ASSERT_EQ(d.plugins.size(), 2u);
    EXPECT_EQ(d.plugins[0].pluginId, "a");  // the entry's identifier, not the manifest's
    EXPECT_EQ(d.plugins[0].availableVersion, "3.0.0-beta.1");
    EXPECT_EQ(d.plugins[1].availableVersion, "3.0.0-beta.1");
    auto cache = read_catalog_cache(test::cache_file_path(), index_url(), Channel::Beta);
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(cache->plugins[0].entry.manifestUrl, "plugins/a-beta.json");
    EXPECT_EQ(cache->plugins[0].entry.betaManifestUrl, std::nullopt);
}

// A web catalog's local references are handled per kind. A file-address manifest skips its entry,
// and so does a drive-path download. A local icon only drops the icon, and that plugin stays
// listed.
TEST_F(Dashboard, WebCatalogCannotPointAtLocalFiles) {
    fs::path secret = test::make_temp_dir("secret") / "m.json";
    test::write_file(secret,
                     test::manifest_json(test::make_manifest("s", "1.0", {test::windows_package(ofx.string())})));
    CatalogEntry local = test::make_entry("s", "file://" + secret.string());
    CatalogEntry icon = test::make_entry("i", "plugins/i.json");
    icon.iconUrl = "file://" + secret.string();
    PluginManifest im = test::make_manifest("i", "1.0", {test::windows_package(ofx.string(), "i.ofx.bundle")});
    server.route("/catalog/plugins/i.json", test::manifest_json(im));
    PluginManifest dm =
        test::make_manifest("d", "1.0", {test::windows_package(ofx.string(), "d.ofx.bundle", "C:\\pkg.zip")});
    server.route("/catalog/plugins/d.json", test::manifest_json(dm));
    server.route("/catalog/index.json", test::index_json({local, icon, test::make_entry("d", "plugins/d.json")}));
    test::store_catalog_settings(index_url());

    testing::internal::CaptureStderr();
    DashboardState d = dashboard_state();
    std::vector<std::string> lines = test::lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(d.plugins.size(), 1u);
    EXPECT_EQ(d.plugins[0].pluginId, "i");
    EXPECT_EQ(d.plugins[0].iconUrl, std::nullopt);
    ASSERT_EQ(lines.size(), 3u);
    std::string addr = "file://" + secret.string();
    EXPECT_EQ(lines[0], "Skipping catalog entry s: Failed to load manifest from " + addr + ": " + addr +
                            " names a local file, which a catalog on the web may not do");
    EXPECT_EQ(lines[1],
              "Skipping catalog entry d: C:\\pkg.zip names a local file, which a catalog on the web may not do");
    EXPECT_EQ(lines[2], "Skipping icon " + secret.string() + ": a catalog on the web may not name a local file");
}

// For a local catalog the icon file is read and shown as a base64 data URL, while the cache keeps
// the joined path. Notes resolve into the manifest's folder with the system's separator.
TEST_F(Dashboard, LocalFolderCatalogKeepsLocalReferencesAndInlinesIcons) {
    fs::path dir = test::make_temp_dir("localcat");
    // Icon content, compared only after base64 encoding.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "data";
    test::write_file(dir / "icons" / "a.png", png);
    CatalogEntry a = test::make_entry("a", "plugins/a.json");
    a.iconUrl = "icons/a.png";
    test::write_file(dir / "index.json", test::index_json({a}));
    test::write_file(
        dir / "plugins" / "a.json",
        test::manifest_json(test::make_manifest("a", "1.0", {test::windows_package(ofx.string(), "a.ofx.bundle")})));
    test::store_catalog_settings("file://" + (dir / "index.json").string());
    DashboardState d = dashboard_state();
    ASSERT_EQ(d.plugins.size(), 1u);
    EXPECT_EQ(d.plugins[0].iconUrl, OptString("data:image/png;base64," + base64_encode(png)));
    EXPECT_EQ(d.plugins[0].releaseNotesUrl, OptString(joined((dir / "plugins").string(), "notes/a.html")));
    auto cache =
        read_catalog_cache(test::cache_file_path(), "file://" + (dir / "index.json").string(), Channel::Stable);
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(cache->plugins[0].entry.iconUrl, OptString(joined(dir.string(), "icons/a.png")));  // never a data URL
}

// A relative catalog path (developer mode) is resolved against the working
// folder once, when the catalog loads; the cache keeps those addresses, and
// the offline dashboard and the cache fallback use them as they are.
TEST_F(Dashboard, RelativeCatalogPathKeepsIconsAndNotesOffline) {
    // Restores the working folder when the test ends, even if an assertion returns early.
    struct WorkingFolder {
        fs::path before = fs::current_path();
        ~WorkingFolder() { fs::current_path(before); }
    } restore;
    fs::path work = test::make_temp_dir("relcat");
    fs::current_path(work);
    const std::string gif = std::string("GIF89a\x01\x00\x01\x00", 10);
    test::write_file(work / "cat" / "i.gif", gif);
    CatalogEntry a = test::make_entry("a", "plugins/a.json");
    a.iconUrl = "i.gif";
    test::write_file(work / "cat" / "index.json", test::index_json({a}));
    test::write_file(
        work / "cat" / "plugins" / "a.json",
        test::manifest_json(test::make_manifest("a", "1.0", {test::windows_package(ofx.string(), "a.ofx.bundle")})));
    // Relative to the working folder set above.
    test::store_catalog_settings("cat/index.json");

    DashboardState online = dashboard_state();
    ASSERT_EQ(online.plugins.size(), 1u);
    EXPECT_EQ(online.plugins[0].iconUrl, OptString("data:image/gif;base64," + base64_encode(gif)));
    // The manifest folder stays relative: cat joined with plugins.
    const std::string folder = joined("cat", "plugins");
    EXPECT_EQ(online.plugins[0].releaseNotesUrl, OptString(joined(folder, "notes/a.html")));

    fs::remove(work / "cat" / "index.json");  // the catalog is gone: offline from here on
    testing::internal::CaptureStderr();
    DashboardState offline = dashboard_state();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(offline.catalogOffline);
    ASSERT_EQ(offline.plugins.size(), 1u);
    // Offline, the icon is read again from its stored path and inlined the same way.
    EXPECT_EQ(offline.plugins[0].iconUrl, online.plugins[0].iconUrl);
    EXPECT_EQ(offline.plugins[0].releaseNotesUrl, OptString(joined(folder, "notes/a.html")));

    // The fallback uses the stored relative addresses; the download was resolved into the plugins
    // folder.
    ResolvedPlugin cached =
        cached_catalog_plugin(test::cache_file_path(), "cat/index.json", Channel::Stable, "a", Error("first"));
    EXPECT_TRUE(cached.fromCache);
    EXPECT_EQ(cached.manifest.releaseNotesUrl, OptString(joined(folder, "notes/a.html")));
    EXPECT_EQ(cached.package.downloadUrl, OptString(joined(folder, "pkg.zip")));
}

}  // namespace
}  // namespace qsp

namespace qsp {
namespace {

// With unreadable settings the error is still classified, a timeout as network_unavailable, but
// catalogUrl and channel are left out.
TEST(DashboardRejection, LeavesOutAddressAndChannelWhenSettingsCannotBeRead) {
    test::reset_data_dir();
    std::filesystem::create_directories(test::data_dir_path() / "settings.json");
    Json rejection = Json::parse(dashboard_error_json(Error("operation timed out")));
    EXPECT_EQ(rejection["code"], "network_unavailable");
    EXPECT_EQ(rejection["details"], "operation timed out");
    EXPECT_FALSE(rejection.contains("catalogUrl"));
    EXPECT_FALSE(rejection.contains("channel"));
    test::reset_data_dir();
}

}  // namespace
}  // namespace qsp

namespace qsp {
namespace {

// Thirty manifests answer with delays that shrink along the index, and the entries at positions 3,
// 10, 17 and 24 answer 404. Shown plugins and skip lines must still follow index order. More than
// four requests must overlap, and because some entries failed no cache is written.
TEST(DashboardConcurrency, ManifestsAreFetchedTogetherAndUsedInIndexOrder) {
    test::reset_data_dir();
    test::HttpServer server;
    fs::path ofx = test::make_temp_dir("ofx");
    std::vector<CatalogEntry> entries;
    const int n = 30;
    for (int i = 0; i < n; ++i) {
        std::string id = "p" + std::to_string(i);
        entries.push_back(test::make_entry(id, id + ".json"));
        test::HttpReply reply;
        if (i % 7 == 3) {
            reply.status = 404;  // a few fail
        } else {
            reply.body = test::manifest_json(
                test::make_manifest(id, "1.0", {test::windows_package(ofx.string(), id + ".ofx.bundle")}));
        }
        // Entry 0 waits 10 × 30 = 300 ms and entry 29 waits 10 ms.
        reply.delay = std::chrono::milliseconds(10 * (n - i));  // later entries answer first
        server.route("/" + id + ".json", reply);
    }
    server.route("/index.json", test::index_json(entries));
    test::store_catalog_settings(server.url("/index.json"));

    testing::internal::CaptureStderr();
    DashboardState d = dashboard_state();
    std::vector<std::string> lines = test::lines_of(testing::internal::GetCapturedStderr());
    std::vector<std::string> shown;
    for (const auto& v : d.plugins) shown.push_back(v.pluginId);
    std::vector<std::string> expected, failed;
    for (int i = 0; i < n; ++i) (i % 7 == 3 ? failed : expected).push_back("p" + std::to_string(i));
    EXPECT_EQ(shown, expected);
    ASSERT_EQ(lines.size(), failed.size());
    for (std::size_t k = 0; k < failed.size(); ++k)
        EXPECT_EQ(lines[k].rfind("Skipping catalog entry " + failed[k] + ": ", 0), 0u) << lines[k];
    EXPECT_GT(server.peak_concurrency(), 4u);
    EXPECT_FALSE(std::filesystem::exists(test::cache_file_path()));  // some failed: no cache
}

}  // namespace
}  // namespace qsp

namespace qsp {
namespace {

TEST(DashboardServers, AShortListenQueueStillListsEveryPlugin) {
    // A keep-alive HTTP/1.1 server that accepts from a listen queue of 5
    // (as python3 -m http.server does): connections offered faster than it
    // accepts them are dropped, so every dashboard must still list every
    // plugin, run after run.
    test::PlainServer server({.listen_backlog = 5, .delay = std::chrono::milliseconds(20)});
    fs::path ofx = test::make_temp_dir("ofx");
    std::vector<CatalogEntry> entries;
    const int n = 300;
    for (int i = 0; i < n; ++i) {
        std::string id = "p" + std::to_string(i);
        entries.push_back(test::make_entry(id, "plugins/" + id + ".json"));
        server.route("/plugins/" + id + ".json",
                     test::manifest_json(
                         test::make_manifest(id, "1.0.0", {test::windows_package(ofx.string(), id + ".ofx.bundle")})));
    }
    server.route("/index.json", test::index_json(entries));
    // Ten runs, each from an empty data folder, so a cache can never hide a dropped connection.
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        test::reset_data_dir();
        test::store_catalog_settings(server.url("/index.json"));
        testing::internal::CaptureStderr();
        DashboardState d = dashboard_state();
        std::string skipped = testing::internal::GetCapturedStderr();
        // The first 2000 characters of stderr show which entries were skipped.
        ASSERT_EQ(d.plugins.size(), static_cast<std::size_t>(n)) << skipped.substr(0, 2000);
        EXPECT_FALSE(d.catalogOffline);
    }
}

}  // namespace
}  // namespace qsp
