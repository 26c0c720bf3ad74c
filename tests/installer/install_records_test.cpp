/*
 * Tests the install-record helpers: the wording from action_message, records written by
 * record_managed_install and read back through load_install_state, and the refusals from
 * check_adoptable. Each test starts from an emptied data directory and a fresh temporary plugin
 * root, so the state file and the bundle hold only what that test writes. A record's key joins the
 * plugin id with the bundle path, which is the install path plus the bundle name.
 */
#include "installer/install_records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "state/install_state.hpp"
#include "support/errors.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {

using test::error_of;

namespace fs = std::filesystem;
using test::make_temp_dir;
using test::write_file;

// Gives a minimal XML Info.plist with the chosen CFBundleIdentifier, so a test can make
// check_adoptable's identifier comparison match or fail.
std::string plist_with_identifier(const std::string& id) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" +
           id + "</string><key>CFBundleShortVersionString</key><string>1.4</string></dict></plist>\n";
}

// A well-formed install marker for glow; written into the bundle, it makes check_adoptable refuse
// the bundle as already managed.
const char* MARKER = R"({"pluginId":"glow","installedVersion":"1.4","bundleIdentifier":"com.example.glow",)"
                     R"("installedAt":"2026-01-01T00:00:00+00:00"})";

class InstallRecords : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing the data directory first makes load_install_state start empty, so record counts
        // come only from the current test.
        fs::remove_all(test::data_dir_path());
        root = make_temp_dir("plugins");
        package.platform = "windows";
        package.arch = "x86_64";
        package.bundleName = "Glow.ofx.bundle";
        package.bundleIdentifier = "com.example.glow";
        package.installPath = root.string();
        // The path the records and check_adoptable use for the bundle, for example
        // root/Glow.ofx.bundle.
        bundle = root / package.bundleName;
    }
    PlatformPackage package;
    fs::path root, bundle;
};

TEST_F(InstallRecords, ActionMessages) {
    EXPECT_EQ(action_message(PluginAction::Update, "P", "2.0"), "P updated to 2.0.");
    EXPECT_EQ(action_message(PluginAction::Downgrade, "P", "1.0"), "P downgraded to 1.0.");
    EXPECT_EQ(action_message(PluginAction::Reinstall, "P", "2.0"), "P 2.0 reinstalled.");
    EXPECT_EQ(action_message(PluginAction::Install, "P", "2.0"), "P 2.0 installed.");
}

// Both calls give the same key (glow plus the bundle path), so the second record replaces the
// first.
TEST_F(InstallRecords, RecordingTwiceKeepsOneRecordWithTheSecondVersion) {
    record_managed_install("glow", "1.0", package, package.installPath);
    record_managed_install("glow", "2.0", package, package.installPath);
    const auto state = load_install_state();
    ASSERT_EQ(state.installs.size(), 1u);
    const auto& [key, record] = *state.installs.begin();
    EXPECT_EQ(key, "glow::" + bundle.string());
    EXPECT_EQ(record.pluginId, "glow");
    EXPECT_EQ(record.bundlePath, bundle.string());
    EXPECT_EQ(record.installedVersion, "2.0");
    EXPECT_EQ(record.bundleIdentifier, "com.example.glow");
    // installedAt is a UTC timestamp with an optional 3-, 6- or 9-digit fraction, such as
    // 2026-01-01T00:00:00.123+00:00.
    EXPECT_TRUE(std::regex_match(record.installedAt,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << record.installedAt;
}

// A state file that fails to parse does not block recording: it is replaced by one holding only
// the new record, and the empty version is kept as given.
TEST_F(InstallRecords, AStateFileThatDoesNotParseIsReplaced) {
    write_file(test::data_dir_path() / "install-state.json", "{ not json");
    record_managed_install("glow", "", package, package.installPath);
    const auto state = load_install_state();
    ASSERT_EQ(state.installs.size(), 1u);
    EXPECT_EQ(state.installs.begin()->second.installedVersion, "");
}

// Eight threads record different plugin ids at once; finding all eight shows that no write drops
// another's record.
TEST_F(InstallRecords, ConcurrentRecordsAreAllKept) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(
            [&, i] { record_managed_install("plugin" + std::to_string(i), "1.0", package, package.installPath); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(load_install_state().installs.size(), 8u);
}

TEST_F(InstallRecords, AdoptRefusals) {
    const ManagedInstallState empty;
    EXPECT_EQ(error_of([&] { check_adoptable("glow", "Glow", package, empty); }), "Glow is not installed.");

    write_file(bundle / "Contents" / "Info.plist", plist_with_identifier("com.example.glow"));
    EXPECT_EQ(check_adoptable("glow", "Glow", package, empty), bundle);

    ManagedInstallState recorded;
    // A record under the bundle's key is enough to refuse, whatever its version and identifier
    // fields hold.
    recorded.installs[install_key("glow", bundle.string())] = InstallRecord{"glow", bundle.string(), "1.0", "x", "t"};
    EXPECT_EQ(error_of([&] { check_adoptable("glow", "Glow", package, recorded); }),
              "Glow is already managed by this app.");

    write_file(bundle / INSTALL_MARKER_PATH, MARKER);
    EXPECT_EQ(error_of([&] { check_adoptable("glow", "Glow", package, empty); }),
              "Glow is already managed by this app.");

    // Text that does not parse as a marker is ignored, so the bundle is adoptable again.
    write_file(bundle / INSTALL_MARKER_PATH, "not a marker");
    EXPECT_EQ(check_adoptable("glow", "Glow", package, empty), bundle) << "an unreadable marker counts as absent";

    // The identifier is checked only once the managed checks pass; the message gives the expected
    // identifier, then the one found.
    write_file(bundle / "Contents" / "Info.plist", plist_with_identifier("com.other.glow"));
    EXPECT_EQ(error_of([&] { check_adoptable("glow", "Glow", package, empty); }),
              "Bundle identifier mismatch. Expected com.example.glow, found com.other.glow");
}

// Any file at the bundle path passes the installed check, so the failure must come from a later
// check.
TEST_F(InstallRecords, AFileAtTheBundlePathCountsAsInstalled) {
    write_file(bundle, "just a file");
    EXPECT_NE(error_of([&] { check_adoptable("glow", "Glow", package, {}); }), "Glow is not installed.");
}

}  // namespace
}  // namespace qsp
