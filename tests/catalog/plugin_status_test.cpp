/*
 * Tests how install status and the plugin view are derived for one Windows package in a temporary
 * folder. The fixture can create the bundle folder, write an install marker inside it and store
 * install records keyed by install_key of plugin id and bundle path text; view() feeds an entry, a
 * manifest with the given catalog version, the package and the records into build_plugin_view.
 * Installed means something exists at the bundle path, and a record, or failing that a marker,
 * supplies the installed version that the lenient version order compares with the catalog.
 */
#include <gtest/gtest.h>

#include "catalog/plugin_status.hpp"
#include "catalog_fixtures.hpp"
#include "state/install_state.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;

class Status : public ::testing::Test {
protected:
    fs::path folder = test::make_temp_dir("ofx");
    PlatformPackage package = test::windows_package(folder.string(), "P.ofx.bundle");
    fs::path bundle = folder / "P.ofx.bundle";
    // Records by key, empty until a test adds one, and passed to every status and view call.
    std::map<std::string, InstallRecord> installs;

    void make_bundle() { fs::create_directories(bundle / "Contents"); }
    void add_marker(const std::string& version) {
        // The marker names a different plugin, showing that its plugin id is not checked.
        test::write_file(bundle / INSTALL_MARKER_PATH,
                         R"({"pluginId":"other","installedVersion":")" + version +
                             R"(","bundleIdentifier":"x","installedAt":"2026-01-01T00:00:00+00:00"})");
    }
    void add_record(const std::string& version, const std::string& plugin = "p") {
        InstallRecord r;
        r.pluginId = plugin;
        // The same bundle path text that the lookup builds, so install_key finds this record.
        r.bundlePath = bundle_path_text(package.installPath, package.bundleName);
        r.installedVersion = version;
        r.bundleIdentifier = "com.example.p";
        r.installedAt = "2026-01-01T00:00:00+00:00";
        installs[install_key(plugin, r.bundlePath)] = r;
    }
    // Each call rebuilds the view from the current bundle, marker and records, so a test can
    // change them between calls.
    PluginView view(const std::string& catalog_version) {
        return build_plugin_view(test::make_entry("p", "p.json"), test::make_manifest("p", catalog_version, {package}),
                                 package, installs);
    }
};

TEST_F(Status, NothingThereIsNotInstalled) {
    InstalledStatus s = installed_status("p", package, installs);
    EXPECT_FALSE(s.installed);
    EXPECT_FALSE(s.managed);
    EXPECT_FALSE(s.installedVersion.has_value());
    PluginView v = view("1.0.0");
    EXPECT_EQ(v.state, PluginState::NotInstalled);
    EXPECT_FALSE(v.needsUpdate);
}

TEST_F(Status, BundleWithoutRecordOrMarkerIsUnmanaged) {
    make_bundle();
    PluginView v = view("9.9.9");
    EXPECT_TRUE(v.installed);
    EXPECT_FALSE(v.managed);
    EXPECT_EQ(v.state, PluginState::Unmanaged);
    EXPECT_EQ(v.installedVersion, std::nullopt);
    EXPECT_FALSE(v.needsUpdate);

    // A plain file of that name counts as installed too.
    fs::remove_all(bundle);
    // A plain file in place of the folder still counts, so the check is for existence, not for a
    // directory.
    test::write_file(bundle, "not a folder");
    EXPECT_TRUE(installed_status("p", package, installs).installed);
}

TEST_F(Status, RecordWithoutBundleIsManagedButNotInstalled) {
    add_record("1.0.0");
    InstalledStatus s = installed_status("p", package, installs);
    EXPECT_FALSE(s.installed);
    EXPECT_TRUE(s.managed);
    EXPECT_EQ(s.installedVersion, OptString("1.0.0"));
    // A record alone is no installed bundle, so the state stays NotInstalled and no update is
    // offered although the catalog is newer.
    EXPECT_EQ(view("2.0.0").state, PluginState::NotInstalled);
    EXPECT_FALSE(view("2.0.0").needsUpdate);
}

TEST_F(Status, StateFollowsTheLenientOrderOfInstalledAgainstCatalog) {
    make_bundle();
    add_marker("1.2");  // marker only: it decides, whatever plugin it names
    // Marker "1.2" reads as 1.2.0 under the lenient order and equals the catalog version; an older
    // catalog gives CatalogBehind, which never asks for an update.
    EXPECT_EQ(view("1.2.0").state, PluginState::UpToDate);
    EXPECT_EQ(view("1.3.0").state, PluginState::UpdateAvailable);
    EXPECT_TRUE(view("1.3.0").needsUpdate);
    EXPECT_EQ(view("1.1.0").state, PluginState::CatalogBehind);
    EXPECT_FALSE(view("1.1.0").needsUpdate);

    add_record("1.0.0");  // the record wins over the marker
    add_marker("2.0.0");
    // Record 1.0.0 against catalog 2.0.0 gives UpdateAvailable, although the marker alone would
    // have made it UpToDate.
    PluginView v = view("2.0.0");
    EXPECT_EQ(v.installedVersion, OptString("1.0.0"));
    EXPECT_EQ(v.state, PluginState::UpdateAvailable);
}

TEST_F(Status, RecordKeyIsExactAndCaseSensitive) {
    make_bundle();
    InstallRecord r;
    r.pluginId = "p";
    r.installedVersion = "1.0.0";
    std::string path = bundle_path_text(package.installPath, package.bundleName);
    std::string upper = path;
    // The cast to unsigned char keeps std::toupper defined for bytes above 127.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    installs[install_key("p", upper)] = r;
    installs[install_key("P", path)] = r;
    // Neither the uppercased path nor the uppercased plugin id matches, so no record is found and
    // the bundle stays unmanaged.
    EXPECT_FALSE(installed_status("p", package, installs).managed);
}

TEST_F(Status, ViewTakesItsMembersFromEntryManifestAndPackage) {
    CatalogEntry entry = test::make_entry("entry-id", "m.json");
    entry.iconUrl = "https://h/entry.png";
    PluginManifest m = test::make_manifest("manifest-id", "3.1", {package});
    m.summary.reset();
    m.iconUrl.reset();
    m.releaseNotesUrl = "https://h/notes";
    PluginView v = build_plugin_view(entry, m, package, installs);
    // pluginId comes from the entry, not the manifest; summary and icon fall back to the entry's
    // when the manifest lacks them.
    EXPECT_EQ(v.pluginId, "entry-id");
    EXPECT_EQ(v.displayName, "manifest-id plugin");
    EXPECT_EQ(v.summary, entry.summary);
    EXPECT_EQ(v.iconUrl, OptString("https://h/entry.png"));
    EXPECT_EQ(v.availableVersion, "3.1");
    EXPECT_EQ(v.releaseNotesUrl, OptString("https://h/notes"));
    EXPECT_EQ(v.releaseNotes, m.releaseNotes);
    EXPECT_EQ(v.installPath, package.installPath);
    EXPECT_EQ(v.bundleName, "P.ofx.bundle");

    m.summary = "";
    m.iconUrl = "";
    PluginView own = build_plugin_view(entry, m, package, installs);
    // An empty manifest text overrides the entry's value; only when both are absent is the member
    // empty.
    EXPECT_EQ(own.summary, OptString(""));  // an empty text is present
    EXPECT_EQ(own.iconUrl, OptString(""));
    entry.summary.reset();
    entry.iconUrl.reset();
    m.summary.reset();
    m.iconUrl.reset();
    PluginView none = build_plugin_view(entry, m, package, installs);
    EXPECT_EQ(none.summary, std::nullopt);
    EXPECT_EQ(none.iconUrl, std::nullopt);
}

}  // namespace
}  // namespace qsp
