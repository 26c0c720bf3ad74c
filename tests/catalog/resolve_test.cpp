/*
 * Tests resolve_catalog_plugin, plugin_versions and open_release_notes against a local HTTP server
 * serving a catalog index and manifests. Resolution reads the catalog address and channel from
 * stored settings, fetches the index, takes the first matching entry, fetches that channel's
 * manifest, resolves relative addresses against the manifest address and picks the package for the
 * current platform. When the index cannot be loaded, a cache file with matching source and channel
 * stands in, and the version list refuses to run from it while release notes still open.
 */
#include <gtest/gtest.h>

#include "catalog/catalog_cache.hpp"
#include "catalog/dashboard.hpp"
#include "catalog/plugin_commands.hpp"
#include "catalog/resolve.hpp"
#include "catalog_fixtures.hpp"
#include "shell/headless_shell.hpp"
#include "state/install_state.hpp"
#include "support/errors.hpp"
#include "support/http_server.hpp"

namespace qsp {
namespace {

using test::error_of;

namespace fs = std::filesystem;
using test::HttpServer;

class Resolve : public ::testing::Test {
protected:
    // Each test starts from an empty data folder and trusts the test server's certificate before
    // any request.
    void SetUp() override {
        test::reset_data_dir();
        test::trust_test_ca();
        CatalogEntry a = test::make_entry("a", "plugins/a.json");
        a.betaManifestUrl = "plugins/a-beta.json";
        // A second entry with the same id whose manifest is never routed, so only a first-match
        // lookup can succeed.
        CatalogEntry dup = test::make_entry("a", "plugins/dup.json");
        index = {a, dup, test::make_entry("mac", "plugins/mac.json")};
        serve_index();
        PluginManifest stable =
            test::make_manifest("a", "1.0.0", {test::windows_package(ofx.string(), "A.ofx.bundle", "../dl/a.zip")});
        AvailableVersion old;
        old.version = "0.9.0";
        old.manifestUrl = "a-0.9.json";
        // One older version gives plugin_versions a second row.
        stable.availableVersions = {old};
        server.route("/catalog/plugins/a.json", test::manifest_json(stable));
        PluginManifest beta =
            test::make_manifest("a", "2.0.0-beta.1", {test::windows_package(ofx.string(), "A.ofx.bundle")});
        beta.releaseNotesUrl = "https://notes.example/beta";
        server.route("/catalog/plugins/a-beta.json", test::manifest_json(beta));
        PlatformPackage mac = test::windows_package(ofx.string());
        // The only package is for macOS, so resolving this plugin finds no package for the current
        // platform.
        mac.platform = "macos";
        server.route("/catalog/plugins/mac.json", test::manifest_json(test::make_manifest("mac", "1.0", {mac})));
        // The settings point at the running server with the default channel, under which
        // resolution uses the stable manifest.
        test::store_catalog_settings(index_url());
    }

    void serve_index() { server.route("/catalog/index.json", test::index_json(index)); }
    std::string index_url() const { return server.url("/catalog/index.json"); }

    HttpServer server{test::catalog_scheme()};
    fs::path ofx = test::make_temp_dir("ofx");
    std::vector<CatalogEntry> index;
};

TEST_F(Resolve, OnlineResolvesAddressesAndChoosesThePackage) {
    ResolvedPlugin r = resolve_catalog_plugin("a");
    EXPECT_FALSE(r.fromCache);
    EXPECT_EQ(r.manifest.version, "1.0.0");
    // The relative part is appended to the manifest's folder without collapsing the "..".
    EXPECT_EQ(r.package.downloadUrl, OptString(server.url("/catalog/plugins/../dl/a.zip")));
    EXPECT_EQ(r.manifest.platforms[0].downloadUrl, r.package.downloadUrl);
    EXPECT_EQ(r.manifest.releaseNotesUrl, OptString(server.url("/catalog/plugins/notes/a.html")));
    // No request for the duplicate's manifest: the first entry is used and the second never
    // fetched.
    EXPECT_EQ(server.request_count("/catalog/plugins/dup.json"), 0u);  // the first entry wins
}

TEST_F(Resolve, NotInTheCatalogIsFinalEvenWithACache) {
    CatalogCacheFile cache;
    cache.source = index_url();
    cache.cachedAt = "t";
    CachedCatalogPlugin upper;
    upper.entry = test::make_entry("A", "plugins/a.json");
    upper.manifest = test::make_manifest("A", "1.0", {test::windows_package(ofx.string())});
    cache.plugins = {upper};
    write_catalog_cache(test::cache_file_path(), cache);
    // The index loads, so a missing id is final and the cache is not consulted; ids compare
    // case-sensitively, so the cached "A" does not help.
    EXPECT_EQ(error_of([] { resolve_catalog_plugin("A"); }), "`A` is not in the catalog");
    // Present in the index, yet no package matches this target.
    EXPECT_EQ(error_of([] { resolve_catalog_plugin("mac"); }), "No package for windows x86_64");
}

TEST_F(Resolve, FailedIndexUsesAMatchingCacheSilently) {
    CatalogCacheFile cache;
    cache.source = index_url();
    cache.cachedAt = "2026-01-01T00:00:00+00:00";
    CachedCatalogPlugin a;
    a.entry = test::make_entry("a", "plugins/a.json");
    a.manifest =
        test::make_manifest("a", "0.5.0", {test::windows_package(ofx.string(), "A.ofx.bundle", "https://h/a.zip")});
    a.manifest.releaseNotesUrl = server.url("/catalog/plugins/notes/a.html");  // stored resolved
    cache.plugins = {a};
    write_catalog_cache(test::cache_file_path(), cache);
    // The index now answers with status 500, forcing the cache path.
    server.route("/catalog/index.json", test::HttpReply{500, "", "text/plain", {}, {}, false, false});

    testing::internal::CaptureStderr();
    ResolvedPlugin r = resolve_catalog_plugin("a");
    // Nothing on stderr: falling back to the cache is silent.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(r.fromCache);
    EXPECT_EQ(r.manifest.version, "0.5.0");
    // The cached notes address was stored already resolved and comes back unchanged.
    EXPECT_EQ(r.manifest.releaseNotesUrl, OptString(server.url("/catalog/plugins/notes/a.html")));

    // Written for the other channel: the index error.
    cache.channel = Channel::Beta;
    write_catalog_cache(test::cache_file_path(), cache);
    // A cache for another channel does not match, so the index error surfaces with the server's
    // status text and the index address twice.
    EXPECT_EQ(error_of([] { resolve_catalog_plugin("a"); }),
              "Failed to load the catalog index from " + index_url() +
                  ": HTTP status server error (500 Internal Server Error) for url (" + index_url() + ")");
}

TEST_F(Resolve, FailedManifestWithoutCacheGivesTheFetchErrorAlone) {
    server.route("/catalog/plugins/a.json", "{ not json");
    std::string text = error_of([] { resolve_catalog_plugin("a"); });
    // Only the prefix is checked, since the parser's own message follows the colon.
    EXPECT_EQ(text.rfind("Failed to parse JSON from " + server.url("/catalog/plugins/a.json") + ": ", 0), 0u) << text;
}

TEST_F(Resolve, ChannelAndCatalogAddressComeFromTheSettings) {
    test::store_catalog_settings(index_url(), Channel::Beta);
    // Beta in the settings switches to the entry's beta manifest.
    EXPECT_EQ(resolve_catalog_plugin("a").manifest.version, "2.0.0-beta.1");
}

TEST_F(Resolve, WebManifestMayNotNameALocalDownload) {
    server.route("/catalog/plugins/a.json",
                 test::manifest_json(test::make_manifest(
                     "a", "1.0", {test::windows_package(ofx.string(), "A.ofx.bundle", "file:///etc/hostname")})));
    // A web catalog may not point a download at a local file, and resolution fails outright
    // instead of skipping the package.
    EXPECT_EQ(error_of([] { resolve_catalog_plugin("a"); }),
              "file:///etc/hostname names a local file, which a catalog on the web may not do");
}

TEST_F(Resolve, PluginVersionsUsesStableAndTheInstalledVersion) {
    test::store_catalog_settings(index_url(), Channel::Beta);
    // Even with beta in the settings, the list comes from the stable manifest: 1.0.0 first, then
    // its older 0.9.0.
    std::vector<VersionEntry> list = plugin_versions("a");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].version, "1.0.0");
    EXPECT_EQ(list[1].version, "0.9.0");
    EXPECT_EQ(list[0].relation, VersionRelation::NotInstalled);

    // A record whose bundle is gone still gives the relations.
    ManagedInstallState state;
    InstallRecord r;
    r.pluginId = "a";
    r.bundlePath = bundle_path_text(ofx.string(), "A.ofx.bundle");
    r.installedVersion = "0.9.0";
    state.installs[install_key("a", r.bundlePath)] = r;
    // The record's bundle folder does not exist, yet its version still sets the relations: 1.0.0
    // is newer and 0.9.0 is the installed row.
    save_install_state(state);
    list = plugin_versions("a");
    EXPECT_EQ(list[0].relation, VersionRelation::Newer);
    EXPECT_EQ(list[1].relation, VersionRelation::Installed);
}

TEST_F(Resolve, PluginVersionsIsPausedFromTheCacheButReleaseNotesOpen) {
    CatalogCacheFile cache;
    cache.source = index_url();
    cache.cachedAt = "t";
    CachedCatalogPlugin a;
    a.entry = test::make_entry("a", "plugins/a.json");
    a.manifest = test::make_manifest("a", "0.5.0", {test::windows_package(ofx.string())});
    a.manifest.releaseNotesUrl = "https://notes.example/cached";
    cache.plugins = {a};
    write_catalog_cache(test::cache_file_path(), cache);
    server.route("/catalog/index.json", test::HttpReply{503, "", "text/plain", {}, {}, false, false});
    // A folder in place of install-state.json makes any read of it fail, so the expected paused
    // error shows the list stops before reading it.
    fs::create_directories(test::data_dir_path() / "install-state.json");  // never read from the cache

    EXPECT_EQ(error_of([] { plugin_versions("a"); }), "This version list is paused until the catalog loads");
    HeadlessShell shell;
    // Release notes still open from the cached manifest while the version list is paused.
    open_release_notes(shell, "a");
    EXPECT_EQ(shell.opened_urls(), std::vector<std::string>{"https://notes.example/cached"});

    // plugin_versions always asks for stable: a beta cache does not serve it.
    cache.channel = Channel::Beta;
    write_catalog_cache(test::cache_file_path(), cache);
    // The stable channel is requested regardless, so the beta cache does not match and the index
    // error comes through.
    EXPECT_EQ(error_of([] { plugin_versions("a"); }).rfind("Failed to load the catalog index from ", 0), 0u);
}

class FailingShell : public HeadlessShell {
public:
    // Makes every open fail, so the test can see open_release_notes prefix the opener's message.
    void open_url(const std::string&) override { throw Error("no handler for the address"); }
};

TEST_F(Resolve, ReleaseNotesNeedAWebAddressAndAWorkingOpener) {
    HeadlessShell shell;
    test::store_catalog_settings(index_url(), Channel::Beta);
    open_release_notes(shell, "a");
    // The beta manifest's absolute notes address is opened as given.
    EXPECT_EQ(shell.opened_urls(), std::vector<std::string>{"https://notes.example/beta"});

    FailingShell failing;
    EXPECT_EQ(error_of([&] { open_release_notes(failing, "a"); }),
              "Could not open the release notes: no handler for the address");

    test::store_catalog_settings(index_url(), Channel::Stable);
    // Absent, empty and blank addresses all count as no release notes; a file address is refused
    // by the opener check and wrapped.
    const std::pair<OptString, std::string> cases[] = {
        {std::nullopt, "a plugin has no release notes."},
        {std::string(""), "a plugin has no release notes."},
        {std::string("  \t "), "a plugin has no release notes."},
        {std::string("file:///etc/hostname"),
         "Could not open the release notes: Not allowed to open url file:///etc/hostname"},
    };
    // The bound matches the four cases; each round replaces the routed stable manifest.
    for (std::size_t i = 0; i < 4; ++i) {
        PluginManifest m = test::make_manifest("a", "1.0.0", {test::windows_package(ofx.string(), "A.ofx.bundle")});
        m.releaseNotesUrl = cases[i].first;
        server.route("/catalog/plugins/a.json", test::manifest_json(m));
        EXPECT_EQ(error_of([&] { open_release_notes(shell, "a"); }), cases[i].second) << i;
    }
    // Spaces around a web address are kept when it is opened.
    PluginManifest spaced = test::make_manifest("a", "1.0.0", {test::windows_package(ofx.string(), "A.ofx.bundle")});
    spaced.releaseNotesUrl = " https://notes.example/x ";
    server.route("/catalog/plugins/a.json", test::manifest_json(spaced));
    HeadlessShell fresh;
    open_release_notes(fresh, "a");
    // The spaced text is not trimmed and does not start with a web scheme, so it is resolved as a
    // relative address under the manifest's folder and opened spaces and all.
    EXPECT_EQ(fresh.opened_urls(), std::vector<std::string>{server.url("/catalog/plugins/ https://notes.example/x ")});
}

}  // namespace
}  // namespace qsp
