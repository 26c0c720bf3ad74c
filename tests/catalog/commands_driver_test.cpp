// The three catalog commands end to end through the headless driver
// (build/qsp-invoke), against a catalog on 127.0.0.1 and in a local folder.
#include <gtest/gtest.h>

#include "catalog_fixtures.hpp"
#include "support/http_server.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;

// Each test starts from an empty data folder and trusts the test CA, so the driver processes it
// starts see only the settings the test stores.
class Driver : public ::testing::Test {
protected:
    void SetUp() override {
        test::reset_data_dir();
        test::trust_test_ca();
    }
    // Install folder for the packages; nothing is put there, so plugins report notInstalled.
    fs::path ofx = test::make_temp_dir("ofx");
};

// The entry whose manifest answers 404 is skipped with one stderr line, and the rest resolve. Once
// the only loadable manifest answers 500, nothing loads and the driver rejects with
// catalog_failed, carrying the catalog address and channel from the settings.
TEST_F(Driver, DashboardOverHttpsSkipsAFailingEntryAndRejectsWithAddressAndChannel) {
    HttpServer server(HttpServer::Scheme::Https);
    server.route("/c/index.json", test::index_json({test::make_entry("a", "a.json"), test::make_entry("b", "b.json")}));
    server.route("/c/a.json",
                 test::manifest_json(test::make_manifest("a", "1.0", {test::windows_package(ofx.string())})));
    // Beta is stored only to see it echoed back; the entries have no beta address, so their stable
    // manifests load.
    test::store_catalog_settings(server.url("/c/index.json"), Channel::Beta);

    test::DriverRun run = test::run_driver("dashboard_state");
    ASSERT_TRUE(run.resolved) << run.out << run.err;
    Json reply = Json::parse(run.answer);
    EXPECT_EQ(reply["catalogSource"], server.url("/c/index.json"));
    EXPECT_EQ(reply["channel"], "beta");
    ASSERT_EQ(reply["plugins"].size(), 1u);
    EXPECT_EQ(reply["plugins"][0]["pluginId"], "a");
    EXPECT_EQ(reply["plugins"][0]["state"], "notInstalled");
    EXPECT_EQ(reply["catalogOffline"], false);
    EXPECT_EQ(run.err, "Skipping catalog entry b: Failed to load manifest from " + server.url("/c/b.json") +
                           ": HTTP status client error (404 Not Found) for url (" + server.url("/c/b.json") + ")\n");

    // The first run skipped b, so no cache was written and this failure has nothing to fall back
    // on.
    server.route("/c/a.json", test::HttpReply{500, "", "text/plain", {}, {}, false, false});
    run = test::run_driver("dashboard_state");
    ASSERT_FALSE(run.resolved) << run.out;
    Json error = Json::parse(run.answer);
    EXPECT_EQ(error["code"], "catalog_failed");
    EXPECT_EQ(error["catalogUrl"], server.url("/c/index.json"));
    EXPECT_EQ(error["channel"], "beta");
    std::string details = error["details"];
    EXPECT_EQ(
        details.rfind("The catalog listed 2 plugin(s), but none could be loaded:\na: Failed to load manifest from ", 0),
        0u)
        << details;
}

// A catalog in a local folder. Online, the dashboard and the version list work. Once the index is
// removed, the dashboard is served from the cache written online. plugin_versions then refuses
// with catalog_offline, while release notes still open from the cached manifest.
TEST_F(Driver, LocalFolderCatalogOnlineThenOfflineFromTheCache) {
    fs::path dir = test::make_temp_dir("cat");
    PluginManifest m = test::make_manifest("a", "1.2.0", {test::windows_package(ofx.string(), "A.ofx.bundle")});
    m.releaseNotesUrl = "https://notes.example/a";
    AvailableVersion old;
    old.version = "1.0.0";
    old.manifestUrl = "a-1.0.json";
    m.availableVersions = {old};
    test::write_file(dir / "index.json", test::index_json({test::make_entry("a", "a.json")}));
    test::write_file(dir / "a.json", test::manifest_json(m));
    test::store_catalog_settings((dir / "index.json").string());

    test::DriverRun online = test::run_driver("dashboard_state");
    ASSERT_TRUE(online.resolved) << online.out << online.err;
    EXPECT_EQ(Json::parse(online.answer)["catalogOffline"], false);
    // The manifest's own version comes first and is marked isCurrent, then the available versions;
    // the older one shows a null date and no notes.
    test::DriverRun versions = test::run_driver("plugin_versions", R"({"pluginId":"a"})");
    ASSERT_TRUE(versions.resolved) << versions.out;
    EXPECT_EQ(
        versions.answer,
        R"([{"version":"1.2.0","releaseDate":"2026-01-01","releaseNotes":["Notes of a"],"isCurrent":true,"relation":"notInstalled"},)"
        R"({"version":"1.0.0","releaseDate":null,"releaseNotes":[],"isCurrent":false,"relation":"notInstalled"}])");

    fs::remove(dir / "index.json");
    test::DriverRun offline = test::run_driver("dashboard_state");
    ASSERT_TRUE(offline.resolved) << offline.out;
    Json reply = Json::parse(offline.answer);
    EXPECT_EQ(reply["catalogOffline"], true);
    EXPECT_TRUE(reply["catalogCachedAt"].is_string());
    EXPECT_EQ(reply["plugins"].size(), 1u);
    // Serving from the cache prints nothing on stderr.
    EXPECT_EQ(offline.err, "");

    test::DriverRun paused = test::run_driver("plugin_versions", R"({"pluginId":"a"})");
    ASSERT_FALSE(paused.resolved);
    Json error = Json::parse(paused.answer);
    EXPECT_EQ(error["code"], "catalog_offline");
    EXPECT_EQ(error["details"], "This version list is paused until the catalog loads");
    EXPECT_FALSE(error.contains("catalogUrl"));

    // Release notes resolve with null; the address to open goes to stdout as a separate openUrl
    // line.
    test::DriverRun notes = test::run_driver("open_release_notes", R"({"pluginId":"a"})");
    ASSERT_TRUE(notes.resolved) << notes.out;
    EXPECT_EQ(notes.answer, "null");
    EXPECT_NE(notes.out.find(R"({"openUrl":"https://notes.example/a"})"), std::string::npos) << notes.out;
}

// A blank notes address rejects with code release_notes, and an unknown id rejects with code
// unknown. A missing argument rejects with the driver's plain invalid-args text instead of JSON.
TEST_F(Driver, ReleaseNotesAndVersionErrorsCarryTheirCodes) {
    fs::path dir = test::make_temp_dir("cat");
    PluginManifest m = test::make_manifest("a", "1.0", {test::windows_package(ofx.string())});
    m.releaseNotesUrl = " ";
    test::write_file(dir / "index.json", test::index_json({test::make_entry("a", "a.json")}));
    test::write_file(dir / "a.json", test::manifest_json(m));
    test::store_catalog_settings((dir / "index.json").string());

    test::DriverRun blank = test::run_driver("open_release_notes", R"({"pluginId":"a"})");
    ASSERT_FALSE(blank.resolved);
    EXPECT_EQ(Json::parse(blank.answer)["code"], "release_notes");
    EXPECT_EQ(Json::parse(blank.answer)["details"], "a plugin has no release notes.");

    test::DriverRun missing = test::run_driver("plugin_versions", R"({"pluginId":"zz"})");
    ASSERT_FALSE(missing.resolved);
    EXPECT_EQ(Json::parse(missing.answer)["details"], "`zz` is not in the catalog");
    EXPECT_EQ(Json::parse(missing.answer)["code"], "unknown");

    test::DriverRun no_arg = test::run_driver("open_release_notes", "{}");
    EXPECT_EQ(
        no_arg.answer,
        "invalid args `pluginId` for command `open_release_notes`: command open_release_notes missing required key "
        "pluginId");
}

}  // namespace
}  // namespace qsp
