// The install flow end to end: a catalog on 127.0.0.1 (or in local files),
// real zip, tar.gz and bundle-folder packages, real install folders, the
// elevated worker's stand-in, install-state.json and the activity log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "activity/activity_log.hpp"
#include "catalog/dashboard.hpp"
#include "installer/action_fixtures.hpp"
#include "installer/install_flow.hpp"
#include "installer/plugin_actions.hpp"
#include "installer/running_host.hpp"
#include "installer/standin_simulation.hpp"
#include "installer/system_traits.hpp"
#include "installer/worker_scripts.hpp"
#include "lib/command_error.hpp"
#include "platform/update_installer.hpp"

namespace qsp {
namespace {

using namespace qsp::test;

// Builds a reply with only a status and a short body. The tests route it over a manifest or the
// index so that the fetch fails. The failure message then carries the status text, as the 404 and
// 500 cases in ExplicitVersionRefusals show.
HttpReply status_reply(int status) {
    HttpReply r;
    r.status = status;
    r.body = "no";
    return r;
}

// These are the phases the shell records, in order, for a zip or tar.gz package. FOLDER_PHASES is
// the sequence for a bundle-folder package, which reports no downloading and no extracting phase.
const Phases ARCHIVE_PHASES = {"preparing", "downloading", "verifying", "extracting", "waitingForAdmin", "installing"};
const Phases FOLDER_PHASES = {"preparing", "verifying", "waitingForAdmin", "installing"};

// The bundle's items with its Info.plist replaced by these bytes.
std::vector<ArchiveItem> with_info_plist(std::vector<ArchiveItem> items, const std::string& bytes) {
    // 11 is the length of "/Info.plist", so only names ending in that suffix match, at any depth,
    // and every match gets the bytes. The size check comes first so that substr is never asked for
    // a start past the end of a shorter name.
    for (ArchiveItem& item : items)
        if (item.name.size() >= 11 && item.name.substr(item.name.size() - 11) == "/Info.plist") item.data = bytes;
    return items;
}

// This fixture is shared by the flow tests. Each test starts with a fresh data folder and no
// temporary folders left from earlier runs. Each test must end with none of its own staging or
// elevation folders left.
class InstallFlow : public ::testing::Test {
protected:
    // Removing leftovers here means TearDown's emptiness check judges only what this test created.
    void SetUp() override {
        reset_data_dir();
        for (const std::string& name : leftover_temp_folders()) remove_tree_quietly(system_temp_dir() / name);
    }
    void TearDown() override {
        // Every path removes the staging and elevation folders.
        EXPECT_EQ(leftover_temp_folders(), std::vector<std::string>{});
    }

    // This shell records each phase and progress event that act() reports. Tests that need only
    // one action's phases make their own RecordingShell instead.
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    // The three guards keep the prompt, worker-failure and pacing variables at nullptr for the
    // whole test. A test that needs a value opens a narrower EnvGuard, as WorkerFailure does.
    EnvGuard no_prompt_hook{TEST_ELEVATION_ENV, nullptr};
    EnvGuard no_worker_hook{TEST_WORKER_FAIL_ENV, nullptr};
    EnvGuard no_pace{"QSP_PROGRESS_PACE_MS", nullptr};

    // A package whose bundle holds `info_plist` fails its install in the
    // "extracting" phase with `expected`, and the adopt of such a bundle
    // alike: both are recorded, nothing else is kept.
    void expect_info_plist_refused(const std::string& info_plist, const std::string& expected) {
        // This helper runs once per case inside a loop. Resetting here is what lets the log hold
        // exactly one entry after the install and two after the adopt.
        reset_data_dir();
        PluginSite site;
        site.add_release("1.0.0");
        site.set_package_items("1.0.0", with_info_plist(bundle_items(BUNDLE, "1.0.0"), info_plist));
        site.publish("1.0.0");
        // A fresh shell means phases().back() is this install's last phase, not one left by an
        // earlier case.
        auto quiet = std::make_shared<RecordingShell>();
        const Outcome out = act(quiet, "install");
        EXPECT_EQ(out.full(), expected);
        EXPECT_EQ(quiet->phases().back(), "extracting");
        EXPECT_EQ(leftover_temp_folders(), std::vector<std::string>{});
        ASSERT_EQ(read_activity_log().size(), 1u);
        EXPECT_EQ(read_activity_log()[0].details, OptString(expected));

        // The adopt reads the Info.plist from the bundle folder itself, so the same refused bytes
        // are written there over the plist that place_bundle created.
        place_bundle(site.bundle_path(), "1.0.0");
        write_file(site.bundle_path() / "Contents/Info.plist", info_plist);
        const Outcome adopt = act(quiet, "adopt");
        EXPECT_EQ(adopt.full(), expected);
        EXPECT_EQ(read_activity_log().size(), 2u);
        // Neither the failed install nor the failed adopt may leave install state behind.
        EXPECT_EQ(state_bytes(), "");
    }
};

// The test fails unless exactly one record exists. On an empty map it returns a default record, so
// the caller's field checks fail instead of reading begin() of an empty map.
InstallRecord only_record() {
    const ManagedInstallState state = load_install_state();
    EXPECT_EQ(state.installs.size(), 1u);
    return state.installs.empty() ? InstallRecord{} : state.installs.begin()->second;
}

// ---- main paths ---------------------------------------------------------------

struct KindCase {
    // The lambda in INSTANTIATE_TEST_SUITE_P uses this as the parameter's test name, so each value
    // must be unique and made only of letters, digits and underscores.
    const char* name;
    PluginSite::Where where;
    PackageType type;
};

class EachPackageKind : public InstallFlow, public ::testing::WithParamInterface<KindCase> {};

TEST_P(EachPackageKind, InstallsTheBundleRecordsItAndReportsEachPhase) {
    // The rest of the test needs a finished install, not one that stops at the administrator
    // prompt.
    QSP_SKIP_WITHOUT_STANDIN();
    const KindCase& c = GetParam();
    PluginSite site(c.where);
    site.add_release("1.0.0", c.type);
    site.publish("1.0.0");

    const Outcome out = act(shell, "install");
    ASSERT_TRUE(out.result) << out.full();
    EXPECT_EQ(out.result->pluginId, "tint");
    EXPECT_EQ(out.result->action, "install");
    EXPECT_EQ(out.result->version, "1.0.0");
    EXPECT_EQ(out.result->message, "Tint 1.0.0 installed.");

    // A BundleDir package expects the shorter folder sequence; zip and tar.gz packages expect the
    // full archive sequence.
    const bool archive = c.type != PackageType::BundleDir;
    EXPECT_EQ(shell->phases(), archive ? ARCHIVE_PHASES : FOLDER_PHASES);
    for (const SeenEvent& e : shell->seen()) {
        EXPECT_EQ(e.plugin_id, "tint");
        // Only downloading events carry byte counts. Every other phase must report zero received
        // and zero total.
        if (e.phase != "downloading") {
            EXPECT_FALSE(e.received || e.total) << e.phase;
        }
    }
    // For an archive of, say, 4000 bytes, the first download event is (0, 4000) and the last is
    // (4000, 4000). At least two events are required, so a start and an end are both reported.
    if (archive) {
        std::vector<SeenEvent> downloads;
        for (const SeenEvent& e : shell->seen())
            if (e.phase == "downloading") downloads.push_back(e);
        ASSERT_GE(downloads.size(), 2u);
        const std::uint64_t size = site.archive_size("1.0.0");
        ASSERT_GT(size, 0u);
        EXPECT_EQ(downloads.back().received, size);
        EXPECT_EQ(downloads.front().received, 0u);
        EXPECT_EQ(downloads.front().total, size);
        EXPECT_EQ(downloads.back().total, size);
    }

    // The bundle is in place, created with its parent folders, with no backup.
    EXPECT_EQ(bundle_binary_version(site.bundle_path()), "1.0.0");
    // This file exists only in the 1.0.0 bundle. UpdateAndReinstallReplaceTheWholeBundle relies on
    // it to show that the old contents go.
    EXPECT_TRUE(fs::exists(site.bundle_path() / "Contents" / "only-in-1.0.0.txt"));
    EXPECT_FALSE(fs::exists(site.backup_path()));

    // The record is keyed by site.key(), and exactly one entry must exist for that key.
    const ManagedInstallState state = load_install_state();
    ASSERT_EQ(state.installs.count(site.key()), 1u);
    const InstallRecord& record = state.installs.at(site.key());
    EXPECT_EQ(record.pluginId, "tint");
    EXPECT_EQ(record.bundlePath, site.bundle_text());
    EXPECT_EQ(record.installedVersion, "1.0.0");
    EXPECT_EQ(record.bundleIdentifier, IDENTIFIER);
    // installedAt depends on the clock, so only its presence is checked.
    EXPECT_FALSE(record.installedAt.empty());

    // One successful action adds one log entry, and a success carries no details text.
    const std::vector<ActivityEntry> log = read_activity_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].outcome, ActivityOutcome::Succeeded);
    EXPECT_EQ(log[0].action, "install");
    EXPECT_EQ(log[0].version, OptString("1.0.0"));
    EXPECT_EQ(log[0].summary, "Tint 1.0.0 installed.");
    EXPECT_EQ(log[0].details, std::nullopt);
}

// The bundle-folder kind appears only with a local site; the other four cases cross web and local
// with zip and tar.gz.
INSTANTIATE_TEST_SUITE_P(Kinds, EachPackageKind,
                         ::testing::Values(KindCase{"WebZip", PluginSite::Where::Web, PackageType::Zip},
                                           KindCase{"WebTarGz", PluginSite::Where::Web, PackageType::TarGz},
                                           KindCase{"LocalZip", PluginSite::Where::Local, PackageType::Zip},
                                           KindCase{"LocalTarGz", PluginSite::Where::Local, PackageType::TarGz},
                                           KindCase{"LocalBundleFolder", PluginSite::Where::Local,
                                                    PackageType::BundleDir}),
                         [](const auto& info) { return std::string(info.param.name); });

// The update switches to a tar.gz package after a zip install. The file found only in 1.0.0 must
// be gone afterwards, which shows the new bundle replaces the old one rather than being merged
// over it.
TEST_F(InstallFlow, UpdateAndReinstallReplaceTheWholeBundle) {
    QSP_SKIP_WITHOUT_STANDIN();
    PluginSite site;
    site.add_release("1.0.0");
    site.publish("1.0.0");
    ASSERT_TRUE(act(shell, "install").result);

    site.add_release("2.0.0", PackageType::TarGz);
    site.publish("2.0.0");
    const Outcome update = act(shell, "update");
    ASSERT_TRUE(update.result) << update.full();
    EXPECT_EQ(update.result->message, "Tint updated to 2.0.0.");
    EXPECT_EQ(bundle_binary_version(site.bundle_path()), "2.0.0");
    EXPECT_FALSE(fs::exists(site.bundle_path() / "Contents" / "only-in-1.0.0.txt"));
    EXPECT_FALSE(fs::exists(site.backup_path()));
    EXPECT_EQ(only_record().installedVersion, "2.0.0");

    const Outcome again = act(shell, "reinstall");
    ASSERT_TRUE(again.result) << again.full();
    EXPECT_EQ(again.result->message, "Tint 2.0.0 reinstalled.");
    EXPECT_EQ(bundle_binary_version(site.bundle_path()), "2.0.0");
    // There are three entries in all: the install, the update and the reinstall.
    EXPECT_EQ(read_activity_log().size(), 3u);
}

// Before each word, both the bundle and install-state.json are removed. Each action therefore
// starts with no copy and no record, and each must still install the current 1.0.0.
TEST_F(InstallFlow, UpdateAndReinstallOfAMissingPluginInstallIt) {
    QSP_SKIP_WITHOUT_STANDIN();
    PluginSite site;
    site.add_release("1.0.0");
    site.publish("1.0.0");
    for (const char* word : {"update", "reinstall"}) {
        std::error_code ec;
        fs::remove_all(site.bundle_path(), ec);
        fs::remove(data_dir_path() / "install-state.json", ec);
        const Outcome out = act(shell, word);
        ASSERT_TRUE(out.result) << word << ": " << out.full();
        EXPECT_EQ(bundle_binary_version(site.bundle_path()), "1.0.0");
    }
}

// ---- explicit versions -------------------------------------------------------

TEST_F(InstallFlow, AnExplicitVersionUsesItsOwnManifestAndPackage) {
    // 2.0.0 is the catalog's current release, so 1.0.0 must be fetched through its own release
    // manifest.
    QSP_SKIP_WITHOUT_STANDIN();
    PluginSite site;
    site.add_release("1.0.0");
    site.add_release("2.0.0");
    site.publish("2.0.0");

    const Outcome older = act(shell, "install", "1.0.0");
    ASSERT_TRUE(older.result) << older.full();
    EXPECT_EQ(older.result->version, "1.0.0");
    EXPECT_EQ(older.result->message, "Tint 1.0.0 installed.");
    EXPECT_EQ(bundle_binary_version(site.bundle_path()), "1.0.0");
    EXPECT_EQ(only_record().installedVersion, "1.0.0");
    // The release manifest is requested exactly once for the install of 1.0.0.
    EXPECT_EQ(site.server().request_count("/manifests/tint-1.0.0.json"), 1u);
    // The package address is relative to the release's own manifest.
    EXPECT_EQ(site.server().request_count("/manifests/pkg/tint-1.0.0.zip"), 1u);

    // The current version given explicitly needs no second manifest.
    const Outcome current = act(shell, "update", "2.0.0");
    ASSERT_TRUE(current.result) << current.full();
    EXPECT_EQ(current.result->message, "Tint updated to 2.0.0.");
    EXPECT_EQ(site.server().request_count("/manifests/tint-2.0.0.json"), 0u);
    EXPECT_EQ(bundle_binary_version(site.bundle_path()), "2.0.0");
}

// There is no skip here, because every case is refused before any elevated step.
TEST_F(InstallFlow, ExplicitVersionRefusals) {
    PluginSite site;
    site.add_release("1.0.0");
    site.add_release("2.0.0");
    site.publish("2.0.0");
    // Both addresses are computed up front because the expected messages quote them twice each,
    // once as the source and once in the HTTP error text.
    const std::string manifest_url = site.server().url("/manifests/tint.json");
    const std::string release_url = site.server().url("/manifests/tint-1.0.0.json");

    struct Case {
        std::string version;
        std::function<void()> arrange;
        std::string expected;
    };
    // The first three versions are absent from the list. The last four reach the release manifest,
    // or the catalog manifest, and fail there.
    const std::vector<Case> cases = {
        // Versions are matched byte for byte.
        {"v2.0.0", [] {}, "v2.0.0 is not an available version of Tint"},
        {"1.0", [] {}, "1.0 is not an available version of Tint"},
        {"3.0.0", [] {}, "3.0.0 is not an available version of Tint"},
        {"1.0.0",
         [&] {
             // This release manifest names a different plugin id with the right version, so the
             // mismatch message quotes the id and version it found.
             site.put("/manifests/tint-1.0.0.json",
                      manifest_json(make_manifest("shade", "1.0.0", {site.package("1.0.0")})));
         },
         "The manifest listed for 1.0.0 describes shade 1.0.0 instead"},
        {"1.0.0",
         [&] {
             // This release manifest has the right plugin id but a different version, and it is
             // refused the same way.
             site.put("/manifests/tint-1.0.0.json",
                      manifest_json(make_manifest("tint", "1.0.1", {site.package("1.0.0")})));
         },
         "The manifest listed for 1.0.0 describes tint 1.0.1 instead"},
        {"1.0.0", [&] { site.server().route("/manifests/tint-1.0.0.json", status_reply(404)); },
         "Failed to load the manifest for 1.0.0 from " + release_url +
             ": HTTP status client error (404 Not Found) for url (" + release_url + ")"},
        {"1.0.0", [&] { site.server().route("/manifests/tint.json", status_reply(500)); },
         "Failed to load the manifest from " + manifest_url +
             ": HTTP status server error (500 Internal Server Error) for url (" + manifest_url + ")"},
    };
    for (const Case& c : cases) {
        // Each case publishes 2.0.0 again and then applies its own change on top.
        site.publish("2.0.0");
        c.arrange();
        const Outcome out = act(shell, "install", c.version);
        EXPECT_EQ(out.full(), c.expected);
        // Every refusal must leave no bundle folder at all.
        EXPECT_FALSE(fs::exists(site.bundle_path()));
    }
    // The fourth argument names the plugin. "shade" has no catalog entry, so the refusal names it.
    EXPECT_EQ(act(shell, "install", "1.0.0", "shade").full(), "`shade` is not in the catalog");
}

TEST_F(InstallFlow, AnExplicitVersionReadsTheStableManifestOnTheBetaChannel) {
    PluginSite site;
    site.add_release("1.0.0");
    site.add_release("2.0.0");
    site.set_channel(Channel::Beta, "manifests/tint-beta.json");
    site.publish("2.0.0");
    // The beta manifest's own version, and the extra 2.5.0 entry in its availableVersions, both
    // exist only on the beta channel.
    PluginManifest beta = make_manifest("tint", "3.0.0-beta.1", {site.package("2.0.0")});
    beta.displayName = DISPLAY_NAME;
    beta.availableVersions.push_back(AvailableVersion{"2.5.0", std::nullopt, "tint-2.0.0.json", {}});
    site.put("/manifests/tint-beta.json", manifest_json(beta));

    // Neither beta-only version is accepted, and the beta manifest is never requested. Explicit
    // versions are looked up in the stable manifest's list.
    EXPECT_EQ(act(shell, "install", "3.0.0-beta.1").full(), "3.0.0-beta.1 is not an available version of Tint");
    EXPECT_EQ(act(shell, "install", "2.5.0").full(), "2.5.0 is not an available version of Tint");
    EXPECT_EQ(site.server().request_count("/manifests/tint-beta.json"), 0u);
    QSP_SKIP_WITHOUT_STANDIN();  // the install that follows
    const Outcome stable = act(shell, "install", "1.0.0");
    ASSERT_TRUE(stable.result) << stable.full();
    EXPECT_EQ(bundle_binary_version(site.bundle_path()), "1.0.0");
}

// ---- downgrade rules -------------------------------------------------------------

TEST(DowngradeRules, Table) {
    // The third argument defaults to true. A few cases pass false to show that the installed flag
    // does not change the outcome.
    auto status = [](bool managed, std::optional<std::string> version, bool installed = true) {
        InstalledStatus s;
        s.managed = managed;
        s.installedVersion = std::move(version);
        s.installed = installed;
        return s;
    };
    // The table expects one of two refusal texts, each prefixed with the target version.
    const std::string not_older = " is not older than the installed copy, so it is not a downgrade.";
    const std::string older = " is older than the installed copy. Choose it from the version list to downgrade.";
    struct Case {
        PluginAction action;
        const char* target;
        InstalledStatus status;
        std::string expected;  // empty: allowed
    };
    // A downgrade is allowed only when the copy is managed and has a recorded version newer than
    // the target; an unmanaged copy, or a record without a version, is "not older". For install,
    // update and reinstall, a target older than the record is refused and an equal one is allowed.
    // In the lenient comparison "v2.0.0" equals "2.0.0", and 1.9.9 is older than "v2.0".
    const std::vector<Case> cases = {
        {PluginAction::Downgrade, "1.0.0", status(true, "2.0.0"), ""},
        {PluginAction::Downgrade, "1.0.0", status(true, "2.0.0", false), ""},  // the record alone counts
        {PluginAction::Downgrade, "2.0.0", status(true, "2.0.0"), "2.0.0" + not_older},
        {PluginAction::Downgrade, "3.0.0", status(true, "2.0.0"), "3.0.0" + not_older},
        {PluginAction::Downgrade, "1.0.0", status(false, std::nullopt), "1.0.0" + not_older},
        {PluginAction::Downgrade, "1.0.0", status(false, std::nullopt, false), "1.0.0" + not_older},
        {PluginAction::Downgrade, "1.0.0", status(true, std::nullopt), "1.0.0" + not_older},
        {PluginAction::Install, "1.0.0", status(true, "2.0.0"), "1.0.0" + older},
        {PluginAction::Update, "1.0.0", status(true, "2.0.0", false), "1.0.0" + older},
        {PluginAction::Reinstall, "1.9.9", status(true, "v2.0"), "1.9.9" + older},
        {PluginAction::Reinstall, "2.0.0", status(true, "2.0.0"), ""},
        {PluginAction::Install, "v2.0.0", status(true, "2.0.0"), ""},  // equal under the lenient rules
        {PluginAction::Install, "1.0.0", status(false, std::nullopt), ""},
        {PluginAction::Update, "3.0.0", status(true, "2.0.0"), ""},
    };
    // An allowed case throws nothing and leaves got empty. A refusal stores the Error's full()
    // text for comparison.
    for (const Case& c : cases) {
        std::string got;
        try {
            check_downgrade_rules(c.action, c.target, c.status);
        } catch (const Error& e) {
            got = e.full();
        }
        EXPECT_EQ(got, c.expected) << to_word(c.action) << " " << c.target;
    }
}

// Install takes the catalog's current 2.0.0. After that, an install of 1.0.0 and a downgrade to
// 2.0.0 are both refused, and neither may touch the bundle or the record.
TEST_F(InstallFlow, DowngradeEndToEnd) {
    QSP_SKIP_WITHOUT_STANDIN();
    PluginSite site;
    site.add_release("1.0.0");
    site.add_release("2.0.0");
    site.publish("2.0.0");
    ASSERT_TRUE(act(shell, "install").result);

    EXPECT_EQ(act(shell, "install", "1.0.0").full(),
              "1.0.0 is older than the installed copy. Choose it from the version list to downgrade.");
    EXPECT_EQ(act(shell, "downgrade", "2.0.0").full(),
              "2.0.0 is not older than the installed copy, so it is not a downgrade.");
    EXPECT_EQ(bundle_binary_version(site.bundle_path()), "2.0.0");
    EXPECT_EQ(only_record().installedVersion, "2.0.0");

    // With the target older than the recorded 2.0.0, downgrade is the only word that is accepted,
    // and it rewrites both the bundle and the record.
    const Outcome down = act(shell, "downgrade", "1.0.0");
    ASSERT_TRUE(down.result) << down.full();
    EXPECT_EQ(down.result->message, "Tint downgraded to 1.0.0.");
    EXPECT_EQ(bundle_binary_version(site.bundle_path()), "1.0.0");
    EXPECT_EQ(only_record().installedVersion, "1.0.0");
}

// The bundle folder is removed but install-state.json stays. The update to 1.0.0 is therefore
// still refused against the recorded 2.0.0.
TEST_F(InstallFlow, ARecordWhoseBundleWasDeletedStillDrivesTheRules) {
    QSP_SKIP_WITHOUT_STANDIN();
    PluginSite site;
    site.add_release("1.0.0");
    site.add_release("2.0.0");
    site.publish("2.0.0");
    ASSERT_TRUE(act(shell, "install").result);
    fs::remove_all(site.bundle_path());

    EXPECT_EQ(act(shell, "update", "1.0.0").full(),
              "1.0.0 is older than the installed copy. Choose it from the version list to downgrade.");
    // The catalog's current version below the installed one: a downgrade
    // with no version given installs it.
    site.publish("1.0.0");
    const Outcome down = act(shell, "downgrade");
    ASSERT_TRUE(down.result) << down.full();
    EXPECT_EQ(down.result->message, "Tint downgraded to 1.0.0.");
    EXPECT_EQ(bundle_binary_version(site.bundle_path()), "1.0.0");
}

// The bundle placed here carries 9.0.0 but no record. With nothing managed, downgrade is refused
// as "not older", while install is allowed and replaces the 9.0.0 copy.
TEST_F(InstallFlow, AnUnmanagedCopyIsNeverOlder) {
    PluginSite site;
    site.add_release("1.0.0");
    site.publish("1.0.0");
    place_bundle(site.bundle_path(), "9.0.0");
    EXPECT_EQ(act(shell, "downgrade").full(), "1.0.0 is not older than the installed copy, so it is not a downgrade.");
    QSP_SKIP_WITHOUT_STANDIN();  // the install that follows
    const Outcome out = act(shell, "install");
    ASSERT_TRUE(out.result) << out.full();
    EXPECT_EQ(bundle_binary_version(site.bundle_path()), "1.0.0");
}

// ---- offline -----------------------------------------------------------------------

TEST_F(InstallFlow, OfflineInstallsArePausedAndExplicitVersionsNeedTheCatalog) {
    // The catalog is read once while the site is up, so catalogOffline reads false before the site
    // is taken down.
    PluginSite site;
    site.add_release("1.0.0");
    site.add_release("2.0.0");
    site.publish("2.0.0");
    ASSERT_FALSE(dashboard_state().catalogOffline);  // writes catalog-cache.json
    site.take_offline();

    // With no version given, each of the four words stops in "preparing" with the catalog_offline
    // code and a message that names the word.
    for (const char* word : {"install", "update", "reinstall", "downgrade"}) {
        auto quiet = std::make_shared<RecordingShell>();
        const Outcome out = act(quiet, word);
        EXPECT_EQ(out.full(), std::string("This ") + word + " is paused until the catalog loads");
        EXPECT_EQ(out.code(), "catalog_offline");
        EXPECT_EQ(quiet->phases(), Phases{"preparing"});
    }
    // An explicit version needs the live index instead. rfind(..., 0) == 0 is a prefix test, since
    // the cause after the colon depends on how the connection fails.
    const Outcome given = act(shell, "install", "1.0.0");
    EXPECT_EQ(given.full().rfind("Failed to load the catalog index from " + site.catalog_url() + ": ", 0), 0u)
        << given.full();
    EXPECT_FALSE(fs::exists(site.bundle_path()));
    // Neither path downloads the package or writes install state.
    EXPECT_EQ(site.server().request_count("/manifests/pkg/tint-2.0.0.zip"), 0u);
    EXPECT_EQ(state_bytes(), "");
}

// ---- the elevated step ------------------------------------------------------------

class WorkerFailure : public InstallFlow, public ::testing::WithParamInterface<const char*> {};

// The update from 1.0.0 to 2.0.0 fails at the named worker step. The 1.0.0 bundle, its record and
// its files must all survive, and a later plain update must then succeed.
TEST_P(WorkerFailure, LeavesTheOldBundleAndItsRecord) {
    QSP_SKIP_WITHOUT_STANDIN();
    const std::string step = GetParam();
    PluginSite site;
    site.add_release("1.0.0");
    site.add_release("2.0.0");
    site.publish("1.0.0");
    ASSERT_TRUE(act(shell, "install").result);
    // Only the clear-backup step needs an old backup already in place for the worker to fail on
    // removing it.
    if (step == "clear-backup") place_bundle(site.backup_path(), "0.9.0");
    // This snapshot is taken after the install and before the failing update, so any change that
    // update makes to the state shows up as a mismatch.
    const std::string state_before = state_bytes();
    site.publish("2.0.0");

    auto failing = std::make_shared<RecordingShell>();
    Outcome out;
    {
        EnvGuard fail(TEST_WORKER_FAIL_ENV, step.c_str());
        out = act(failing, "update");
    }
    EXPECT_EQ(out.full(), "The plugin could not be installed: Simulated failure at step " + step);
    // All six archive phases are reported, so each failure happens inside the installing step.
    EXPECT_EQ(failing->phases(), ARCHIVE_PHASES);

    EXPECT_EQ(bundle_binary_version(site.bundle_path()), "1.0.0");
    EXPECT_TRUE(fs::exists(site.bundle_path() / "Contents" / "only-in-1.0.0.txt"));
    EXPECT_FALSE(fs::exists(site.bundle_path() / "Contents" / "only-in-2.0.0.txt"));
    EXPECT_FALSE(fs::exists(site.bundle_path() / "partial-copy"));
    // A stale backup that could not be cleared stays; no other is left.
    EXPECT_EQ(fs::exists(site.backup_path()), step == "clear-backup");
    EXPECT_EQ(state_bytes(), state_before);

    // front() must be the failed update, since the install before it succeeded. This means the log
    // lists the newest entry first.
    const ActivityEntry last = read_activity_log().front();
    EXPECT_EQ(last.outcome, ActivityOutcome::Failed);
    EXPECT_EQ(last.details, OptString(out.full()));

    // The next install succeeds and clears whatever backup is left.
    const Outcome retry = act(shell, "update");
    ASSERT_TRUE(retry.result) << retry.full();
    EXPECT_EQ(bundle_binary_version(site.bundle_path()), "2.0.0");
    EXPECT_FALSE(fs::exists(site.backup_path()));
}

// gtest parameter names allow only letters, digits and underscores, so the hyphens are removed;
// "move-aside" becomes "moveaside".
INSTANTIATE_TEST_SUITE_P(Steps, WorkerFailure, ::testing::Values("create-folder", "clear-backup", "move-aside", "copy"),
                         [](const auto& info) {
                             std::string name = info.param;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// With no earlier copy, a failed copy must leave neither a bundle nor a backup nor any record.
TEST_F(InstallFlow, AFailedFirstCopyLeavesNothingBehind) {
    QSP_SKIP_WITHOUT_STANDIN();
    PluginSite site;
    site.add_release("1.0.0");
    site.publish("1.0.0");
    EnvGuard fail(TEST_WORKER_FAIL_ENV, "copy");
    EXPECT_EQ(act(shell, "install").full(), "The plugin could not be installed: Simulated failure at step copy");
    EXPECT_FALSE(fs::exists(site.bundle_path()));
    EXPECT_FALSE(fs::exists(site.backup_path()));
    EXPECT_EQ(state_bytes(), "");
}

// A backup that the worker fails to remove leaves the update successful and the record at 2.0.0.
// The backup stays until the next reinstall clears it.
TEST_F(InstallFlow, ABackupThatCannotBeRemovedIsNoFailure) {
    QSP_SKIP_WITHOUT_STANDIN();
    PluginSite site;
    site.add_release("1.0.0");
    site.add_release("2.0.0");
    site.publish("1.0.0");
    ASSERT_TRUE(act(shell, "install").result);
    site.publish("2.0.0");
    {
        EnvGuard fail(TEST_WORKER_FAIL_ENV, "remove-backup");
        const Outcome out = act(shell, "update");
        ASSERT_TRUE(out.result) << out.full();
    }
    EXPECT_EQ(bundle_binary_version(site.bundle_path()), "2.0.0");
    EXPECT_TRUE(fs::exists(site.backup_path()));
    EXPECT_EQ(only_record().installedVersion, "2.0.0");

    const Outcome next = act(shell, "reinstall");
    ASSERT_TRUE(next.result) << next.full();
    EXPECT_FALSE(fs::exists(site.backup_path()));
}

// A cancel answer stops at waitingForAdmin with the elevation_cancelled code, and the user-facing
// summary says that nothing changed.
TEST_F(InstallFlow, ADeclinedPromptChangesNothing) {
    QSP_SKIP_WITHOUT_STANDIN();
    PluginSite site;
    site.add_release("1.0.0");
    site.publish("1.0.0");
    {
        EnvGuard cancel(TEST_ELEVATION_ENV, "cancel");
        const Outcome out = act(shell, "install");
        EXPECT_EQ(out.full(), "The plugin could not be installed: The administrator prompt was cancelled");
        EXPECT_EQ(out.code(), "elevation_cancelled");
        EXPECT_EQ(command_error_from("plugin_action", *out.error).summary,
                  "The administrator prompt was cancelled. Nothing was changed.");
    }
    EXPECT_EQ(shell->phases(), (Phases{"preparing", "downloading", "verifying", "extracting", "waitingForAdmin"}));
    EXPECT_FALSE(fs::exists(site.bundle_path()));
    EXPECT_EQ(state_bytes(), "");
    EXPECT_EQ(read_activity_log().front().summary, "The administrator prompt was cancelled. Nothing was changed.");

    // With a "fail:" value, the text after the prefix becomes the cause that follows "The plugin
    // could not be installed: ".
    EnvGuard broken(TEST_ELEVATION_ENV, "fail:The service is not available");
    EXPECT_EQ(act(shell, "install").full(), "The plugin could not be installed: The service is not available");
}

TEST_F(InstallFlow, ARunningHostStopsTheActionBeforeAnythingIsStaged) {
    // The random eight-character suffix keeps the name from matching any other process on the
    // machine or in a parallel run.
    const std::string host = "Resolve" + random_alnum(8);
    PluginSite site;
    // Two process names are listed, but only the one actually running appears in the message.
    site.add_release("1.0.0").hostProcesses = {"Fusion", host + ".exe"};
    site.publish("1.0.0");
    {
        // While `running` is in scope, the action stops in "preparing". The package is never
        // requested and no bundle exists.
        RunningHost running(host);
        const Outcome out = act(shell, "install");
        EXPECT_EQ(out.full(), "Close the running host applications before continuing: " + host + ".exe");
        EXPECT_EQ(out.code(), "host_running");
        EXPECT_EQ(shell->phases(), Phases{"preparing"});
        EXPECT_EQ(site.server().request_count("/manifests/pkg/tint-1.0.0.zip"), 0u);
        EXPECT_FALSE(fs::exists(site.bundle_path()));
    }
    // Once it has ended the install goes through (where the tests drive the
    // elevated worker).
    if (!elevated_worker_is_standin()) return;
    const Outcome after = act(shell, "install");
    ASSERT_TRUE(after.result) << after.full();
}

// ---- the elevated step's script host ------------------------------------------------

// A program named "powershell.exe" lying beside the program or in the
// working folder is not what the elevated step starts: that is the system's
// own Windows PowerShell, which under Wine runs no script, so there the
// install fails at that step and leaves no bundle and no record. The
// stand-in is the update tests' stand-in installer, which only notes that it
// ran, in the file that QSP_FAKE_INSTALLER_MARKER names.
TEST_F(InstallFlow, APowerShellBesideTheProgramOrInTheWorkingFolderIsNotStarted) {
    if (elevated_worker_is_standin()) GTEST_SKIP() << "the script host here is /bin/sh, named by its full path";
    // The copied program must lie beside the test binary; otherwise the test fails before anything
    // is placed.
    const fs::path program_folder = running_program_path().parent_path();
    const fs::path standin_program = program_folder / "qsp-fake-installer.exe";
    ASSERT_TRUE(fs::is_regular_file(standin_program)) << standin_program.string();
    EnvGuard env;

    const fs::path working_folder = make_temp_dir("working");
    // The working folder is changed for the loop's duration and restored on scope exit. The
    // error_code form keeps the destructor from throwing.
    struct WorkingFolder {
        fs::path before = fs::current_path();
        explicit WorkingFolder(const fs::path& folder) { fs::current_path(folder); }
        ~WorkingFolder() {
            std::error_code ec;
            fs::current_path(before, ec);
        }
    } in_working_folder(working_folder);

    struct Case {
        const char* place;
        fs::path folder;
    };
    for (const Case& c :
         {Case{"beside the test program", program_folder}, Case{"in the working folder", working_folder}}) {
        SCOPED_TRACE(c.place);
        // Each case gets a new marker path, so a run in the first case cannot satisfy or spoil the
        // check in the second.
        const fs::path mark = make_temp_dir("standin") / "ran";
        env.set("QSP_FAKE_INSTALLER_MARKER", path_display(mark).c_str());
        // The program is copied to the given folder as powershell.exe and deleted when the case
        // ends. overwrite_existing replaces a copy left by an interrupted earlier run.
        struct StandIn {
            fs::path path;
            StandIn(const fs::path& from, const fs::path& to) : path(to) {
                fs::copy_file(from, to, fs::copy_options::overwrite_existing);
            }
            ~StandIn() {
                std::error_code ec;
                fs::remove(path, ec);
            }
        } standin(standin_program, c.folder / "powershell.exe");
        // SetUp ran once for two cases, so the data folder is reset here for each one.
        reset_data_dir();
        auto quiet = std::make_shared<RecordingShell>();
        PluginSite site;
        site.add_release("1.0.0");
        site.publish("1.0.0");

        const Outcome out = act(quiet, "install");
        // A marker file would mean the copied program ran, and its contents are printed to show
        // how it was started.
        EXPECT_FALSE(fs::exists(mark)) << "the stand-in ran: " << read_file(mark);
        // The elevated step starts no worker, so the install ends at waitingForAdmin with no
        // bundle and no state.
        EXPECT_EQ(out.full(),
                  "The plugin could not be installed: The privileged command ended before its worker started");
        EXPECT_EQ(quiet->phases().back(), "waitingForAdmin");
        EXPECT_FALSE(fs::exists(site.bundle_path()));
        EXPECT_EQ(state_bytes(), "");
    }
}

// ---- packages that must not be installed ------------------------------------------

TEST_F(InstallFlow, HostilePackagesLeaveTheInstalledBundleAndRecordAlone) {
    PluginSite site;
    site.add_release("1.0.0");
    site.add_release("2.0.0");
    site.publish("1.0.0");
    // Installed and managed (adopted: no elevated step is needed for that).
    place_bundle(site.bundle_path(), "1.0.0");
    // The copy that is adopted becomes the managed 1.0.0 that every failing case below must leave
    // unchanged.
    ASSERT_TRUE(act(shell, "adopt").result);
    const std::string state_before = state_bytes();
    const std::string bundle = BUNDLE;

    struct Case {
        const char* name;
        PackageType type;
        std::vector<ArchiveItem> items;
        std::optional<ArchiveKind> kind;
        std::optional<std::string> sha;
        std::string expected_prefix;
    };
    // 64 characters is the length of a SHA-256 digest in hex, so the wrong digest still has the
    // expected form.
    const std::string bad_sha(64, 'a');
    // Each case needs only a message prefix, because digests and causes can vary. The plain-tar
    // case has an empty prefix, which every message matches, so it checks only that an error
    // occurs.
    const std::vector<Case> cases = {
        {"wrong digest", PackageType::Zip, bundle_items(bundle, "2.0.0"), std::nullopt, bad_sha,
         "Checksum mismatch. Expected " + bad_sha + ", got "},
        {"no bundle",
         PackageType::Zip,
         {ArchiveItem::folder("Tint"), ArchiveItem::file("Tint/readme.txt", "hi")},
         std::nullopt,
         std::nullopt,
         "No .ofx.bundle was found inside the downloaded package"},
        {"nested too deep", PackageType::TarGz, with_prefix("1/2/3/4/5/6/", bundle_items(bundle, "2.0.0")),
         std::nullopt, std::nullopt, "No .ofx.bundle was found inside the downloaded package"},
        {"wrong name", PackageType::Zip, bundle_items("Tinted.ofx.bundle", "2.0.0"), std::nullopt, std::nullopt,
         "Expected a bundle named Tint.ofx.bundle, but the package contained Tinted.ofx.bundle"},
        {"wrong identifier", PackageType::TarGz, bundle_items(bundle, "2.0.0", "com.evil.tint"), std::nullopt,
         std::nullopt, "Bundle identifier mismatch. Expected com.example.tint, found com.evil.tint"},
        {"not a zip", PackageType::Zip, bundle_items(bundle, "2.0.0"), ArchiveKind::TarGz, std::nullopt,
         "The downloaded package is not a valid zip archive"},
        {"plain tar named tar.gz", PackageType::TarGz, bundle_items(bundle, "2.0.0"), ArchiveKind::PlainTar,
         std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case rewrites the same 2.0.0 package: its type, its URL, its items or its archive
        // form. A digest is set only when the case gives one, and keep_sha is told whether it did.
        PlatformPackage& p = site.package("2.0.0");
        p.packageType = c.type;
        p.downloadUrl = std::nullopt;
        site.set_package_items("2.0.0", c.items, c.kind);
        if (c.sha) p.sha256 = *c.sha;
        site.keep_sha("2.0.0", c.sha.has_value());
        site.publish("2.0.0");
        const Outcome out = act(shell, "update");
        // Any success here would have replaced the adopted copy, so the test stops at once.
        ASSERT_TRUE(out.error) << "installed a hostile package";
        EXPECT_EQ(out.full().rfind(c.expected_prefix, 0), 0u) << out.full();
        EXPECT_EQ(bundle_binary_version(site.bundle_path()), "1.0.0");
        EXPECT_EQ(state_bytes(), state_before);
        // Temporary folders are checked per case, because TearDown sees only the state after the
        // last one.
        EXPECT_EQ(leftover_temp_folders(), std::vector<std::string>{});
    }
}

// ---- odd but valid packages ------------------------------------------------------

// The items as a zip written byte by byte, every name flagged as UTF-8.
std::string flagged_zip(const std::vector<ArchiveItem>& items) {
    // Folder entries get a trailing slash. The third field is true for every entry, which is the
    // UTF-8 flag the comment above names.
    std::vector<RawZipEntry> entries;
    for (const ArchiveItem& item : items)
        entries.push_back({item.name + (item.kind == ArchiveItem::Kind::Folder ? "/" : ""), item.data, true});
    return raw_zip(entries);
}

// The items as a tar.gz whose names stand in pax records (GNU tar's and
// macOS tar's form for names that are not ASCII).
std::string pax_tar(const std::vector<ArchiveItem>& items) {
    // Every header carries the short name "x", and the real name goes in the fourth field. The
    // type flag is '5' for a folder and '0' for a regular file.
    std::vector<RawTarEntry> entries;
    for (const ArchiveItem& item : items)
        entries.push_back({"x", item.data, item.kind == ArchiveItem::Kind::Folder ? '5' : '0', item.name});
    return raw_tar(entries);
}

// The release's package: the items as a zip with flagged names, or as a
// gzip-compressed pax tar.
void set_package_items(PluginSite& site, const std::string& version, PackageType type,
                       const std::vector<ArchiveItem>& items) {
    // A zip's bytes go to the site directly. A tar is gzip-compressed through a temporary file and
    // then read back as bytes.
    if (type == PackageType::Zip) {
        site.set_package_bytes(version, flagged_zip(items));
        return;
    }
    const fs::path tgz = make_temp_dir("tgz") / "p.tar.gz";
    write_gzip(tgz, pax_tar(items));
    site.set_package_bytes(version, read_file(tgz));
}

// The install of `site`'s current release went through: where the tests
// drive the elevated worker it succeeded; elsewhere it got past the package
// checks to the administrator prompt, which a test cannot answer.
void expect_installed_or_at_the_prompt(const Outcome& out, const RecordingShell& shell) {
    // When elevated_worker_is_standin() is true, a finished install is required. Otherwise the
    // action must fail with the install message after reaching waitingForAdmin.
    if (elevated_worker_is_standin()) {
        ASSERT_TRUE(out.result) << out.full();
        EXPECT_EQ(out.result->message, "Tint 1.0.0 installed.");
    } else {
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.full().rfind("The plugin could not be installed", 0), 0u) << out.full();
        EXPECT_EQ(shell.phases().back(), "waitingForAdmin") << out.full();
    }
}

// Bundles whose folder and files have names beyond ASCII install whole in
// the C locale, from a zip (names flagged as UTF-8) and from a tar.gz (pax
// records), every name byte for byte: Latin, Cyrillic, CJK and emoji, and
// a decomposed (NFD) folder name given as the decomposed bundle name.
TEST_F(InstallFlow, NonAsciiNamesInstallWholeInTheCLocale) {
    // The guard holds the C locale for the whole test, so the names must pass through with no
    // locale conversion.
    const CLocale c_locale;
    // These are five file names with multibyte content, each written into the bundle and read back
    // byte for byte.
    const std::string files[] = {"Zo\xC3\xAB's file.txt", "\xD0\xB6.txt", "\xE6\xBC\xA2.txt", "\xF0\x9F\x98\x80.txt",
                                 "Zoe\xCC\x88.txt"};
    const std::string bundles[] = {
        "Zo\xC3\xAB's Plug In.ofx.bundle",
        "\xD0\x9A\xD0\xBE\xD0\xBD\xD1\x82\xD1\x80\xD0\xB0\xD1\x81\xD1\x82.ofx.bundle",  // Kontrast
        "\xE6\xBC\xA2\xF0\x9F\x98\x80.ofx.bundle",
        "Zoe\xCC\x88.ofx.bundle",
    };
    // Four bundle names across two package types make eight installs, each with a fresh data
    // folder and its own shell.
    for (const std::string& bundle : bundles) {
        std::vector<ArchiveItem> items = bundle_items(bundle, "1.0.0");
        // The Resources folder is added as its own entry before the files inside it.
        items.push_back(ArchiveItem::folder(bundle + "/Contents/Resources"));
        for (const std::string& name : files)
            items.push_back(ArchiveItem::file(bundle + "/Contents/Resources/" + name, "content of " + name));
        for (PackageType type : {PackageType::Zip, PackageType::TarGz}) {
            SCOPED_TRACE(bundle + (type == PackageType::Zip ? " (zip)" : " (tar.gz)"));
            reset_data_dir();
            auto quiet = std::make_shared<RecordingShell>();
            PluginSite site;
            site.add_release("1.0.0", type);
            site.package("1.0.0").bundleName = bundle;
            set_package_items(site, "1.0.0", type, items);
            site.publish("1.0.0");
            expect_installed_or_at_the_prompt(act(quiet, "install"), *quiet);
            // Without the test-driven worker, nothing is installed to read back.
            if (!elevated_worker_is_standin()) continue;
            // path_from_utf8 turns the UTF-8 name into a filesystem path, so the check finds the
            // folder under its exact bytes.
            const fs::path installed = site.install_root() / path_from_utf8(bundle);
            for (const std::string& name : files)
                EXPECT_EQ(read_file(installed / "Contents" / "Resources" / path_from_utf8(name)), "content of " + name);
            EXPECT_EQ(bundle_binary_version(installed), "1.0.0");
        }
    }
}

// The bundle folder's name is compared with the package's bundle name byte
// for byte: a decomposed (NFD) folder is not the composed (NFC) name.
TEST_F(InstallFlow, BundleNamesAreComparedByteForByte) {
    const CLocale c_locale;
    const std::string nfc = "Zo\xC3\xAB.ofx.bundle";
    const std::string nfd = "Zoe\xCC\x88.ofx.bundle";
    for (PackageType type : {PackageType::Zip, PackageType::TarGz}) {
        SCOPED_TRACE(type == PackageType::Zip ? "zip" : "tar.gz");
        PluginSite site;
        site.add_release("1.0.0", type);
        site.package("1.0.0").bundleName = nfc;
        // The package holds the decomposed bundle name while the catalog names the composed one,
        // so the names differ only in bytes.
        const std::vector<ArchiveItem> items = bundle_items(nfd, "1.0.0");
        set_package_items(site, "1.0.0", type, items);
        site.publish("1.0.0");
        EXPECT_EQ(act(shell, "install").full(),
                  "Expected a bundle named " + nfc + ", but the package contained " + nfd);
        // Neither spelling may appear in the install folder after the refusal.
        EXPECT_FALSE(fs::exists(site.install_root() / path_from_utf8(nfc)));
        EXPECT_FALSE(fs::exists(site.install_root() / path_from_utf8(nfd)));
    }
}

// A hard link in a tar package's bundle installs as a copy of its target.
TEST_F(InstallFlow, AHardLinkInATarPackageInstallsAsACopy) {
    PluginSite site;
    site.add_release("1.0.0", PackageType::TarGz);
    std::vector<ArchiveItem> items = bundle_items(BUNDLE, "1.0.0");
    // Copy.ofx is a hard link to Tint.ofx. Its installed contents must equal the binary's own
    // text, as a regular file.
    items.push_back(ArchiveItem::hardlink(std::string(BUNDLE) + "/Contents/Win64/Copy.ofx",
                                          std::string(BUNDLE) + "/Contents/Win64/Tint.ofx"));
    site.set_package_items("1.0.0", items);
    site.publish("1.0.0");
    expect_installed_or_at_the_prompt(act(shell, "install"), *shell);
    if (!elevated_worker_is_standin()) return;
    EXPECT_EQ(read_file(site.bundle_path() / "Contents" / "Win64" / "Copy.ofx"), "Tint binary 1.0.0");
    EXPECT_EQ(bundle_binary_version(site.bundle_path()), "1.0.0");
}

TEST_F(InstallFlow, SparseFilesOfATarPackageInstallAtTheirFullSize) {
    QSP_SKIP_WITHOUT_STANDIN();
    // The archive here is built by the system's tar program, so the test is skipped where none
    // runs.
    if (std::system("tar --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tar program";
    const fs::path files = make_temp_dir("sparse");
    place_bundle(files / BUNDLE, "1.0.0");
    const std::uint64_t mib = 1024 * 1024;
    std::string data(mib, '\0');
    // Only the first 4096 bytes of data.bin are 'D'; the rest of its 1 MiB is zero. zeros.bin is
    // all zeros. Both give tar -S zero runs to store as holes.
    data.replace(0, 4096, std::string(4096, 'D'));
    write_file(files / BUNDLE / "Contents/Win64/data.bin", data);
    write_file(files / BUNDLE / "Contents/Win64/zeros.bin", "");
    fs::resize_file(files / BUNDLE / "Contents/Win64/zeros.bin", mib);
    const fs::path tgz = make_temp_dir("tgz") / "p.tar.gz";
    // Changing into the folder first makes every name in the archive begin with BUNDLE.
    ASSERT_EQ(std::system(("cd '" + files.string() + "' && tar -S -czf '" + tgz.string() + "' " + BUNDLE).c_str()), 0);

    PluginSite site;
    site.add_release("1.0.0", PackageType::TarGz);
    site.set_package_bytes("1.0.0", read_file(tgz));
    site.publish("1.0.0");
    const Outcome out = act(shell, "install");
    ASSERT_TRUE(out.result) << out.full();
    // zeros.bin must come back at 1048576 bytes, and data.bin must match byte for byte, holes
    // included.
    EXPECT_EQ(fs::file_size(site.bundle_path() / "Contents/Win64/zeros.bin"), mib);
    EXPECT_TRUE(read_file(site.bundle_path() / "Contents/Win64/data.bin") == data);
}

TEST_F(InstallFlow, AZipWithoutEntriesHasNoBundle) {
    PluginSite site;
    site.add_release("1.0.0");
    // The package is four signature bytes followed by 18 zero bytes, 22 bytes in all.
    site.set_package_bytes("1.0.0", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    site.publish("1.0.0");
    const Outcome out = act(shell, "install");
    EXPECT_EQ(out.full(), "No .ofx.bundle was found inside the downloaded package");
    // The failure comes during extracting, so no administrator prompt is reached.
    EXPECT_EQ(shell->phases(), (Phases{"preparing", "downloading", "verifying", "extracting"}));
}

// An Info.plist that starts with a byte-order mark is read like one without.
TEST_F(InstallFlow, AnInfoPlistWithAByteOrderMarkInstallsAndAdopts) {
    QSP_SKIP_WITHOUT_STANDIN();
    // The three-byte mark comes before an otherwise ordinary XML plist holding the identifier and
    // version.
    const std::string plist = "\xEF\xBB\xBF" + make_plist({{"CFBundleIdentifier", std::string(IDENTIFIER)},
                                                           {"CFBundleShortVersionString", std::string("1.0.0")}},
                                                          PlistForm::Xml);
    PluginSite site;
    site.add_release("1.0.0");
    site.set_package_items("1.0.0", with_info_plist(bundle_items(BUNDLE, "1.0.0"), plist));
    site.publish("1.0.0");
    const Outcome out = act(shell, "install");
    ASSERT_TRUE(out.result) << out.full();

    fs::remove(data_dir_path() / "install-state.json");  // the copy is no longer managed
    const Outcome adopt = act(shell, "adopt");
    ASSERT_TRUE(adopt.result) << adopt.full();
    // The adopt reads 1.0.0 from the same plist, mark included.
    EXPECT_EQ(adopt.result->version, "1.0.0");
}

// An Info.plist with a NUL inside a text fails the action with a message,
// during the install's "extracting" phase and during adopt alike; the
// staging folder goes and the failure is recorded.
TEST_F(InstallFlow, AnInfoPlistWithANulFailsTheActionAndNothingElse) {
    using namespace std::string_literals;
    // Two of these plists are binary, with the NUL in a UTF-16 key or value, and one is XML with a
    // raw NUL inside a string.
    const std::pair<const char*, std::string> plists[] = {
        {"binary, UTF-16 key", binary_plist({{u"CFBundleIdentifier\u0000"s, std::string(IDENTIFIER)}})},
        {"binary, UTF-16 value", binary_plist({{"CFBundleIdentifier"s, u"com.example.tint\u0000x"s}})},
        {"XML, raw NUL",
         "<?xml version=\"1.0\"?><plist><dict><key>CFBundleIdentifier</key><string>com\0x</string>"
         "</dict></plist>"s},
    };
    const std::string expected_xml =
        "Failed to read the bundle's Info.plist: Invalid XML property list: it holds a NUL byte";
    const std::string expected_nul =
        "Failed to read the bundle's Info.plist: The property list holds a key or string with a NUL character";
    for (const auto& [label, bytes] : plists) {
        SCOPED_TRACE(label);
        // Only the XML label starts with 'X', and that label selects the XML parser's message.
        const std::string expected = label[0] == 'X' ? expected_xml : expected_nul;
        expect_info_plist_refused(bytes, expected);
    }
}

// An Info.plist nested deeper than 256 levels, or larger than 64 KiB in
// any form, fails the install in its "extracting" phase and the adopt
// alike, in the context of the Info.plist; nothing stays behind.
TEST_F(InstallFlow, ADeepOrOversizedInfoPlistFailsTheActionAndNothingElse) {
    // The padding alone is 65536 bytes, so each form of this plist is over the 64 KiB limit.
    const PlistMembers oversized = {{"CFBundleIdentifier", std::string(IDENTIFIER)},
                                    {"Padding", std::string(64 * 1024, 'p')}};
    // 4000 levels is far past the 256-level limit.
    const std::pair<std::string, std::string> cases[] = {
        {deep_xml_plist(4000), "Invalid XML property list: values are nested too deeply"},
        {make_plist(oversized, PlistForm::Xml), "The property list is too large"},
        {make_plist(oversized, PlistForm::Binary), "The property list is too large"},
        {make_plist(oversized, PlistForm::OpenStep), "The property list is too large"},
    };
    for (const auto& [bytes, cause] : cases) {
        // The first eight bytes tell the three oversized forms apart in the trace, since their
        // causes are the same.
        SCOPED_TRACE(cause + ", " + bytes.substr(0, 8));
        const std::string expected = "Failed to read the bundle's Info.plist: " + cause;
        expect_info_plist_refused(bytes, expected);
    }
}

// The entries climb out of the folder in three ways: through slashes, through backslashes, and
// from inside the bundle. A fourth entry is a link to an absolute path. The install must still
// succeed with the bundle intact.
TEST_F(InstallFlow, EntriesThatClimbOutOfTheArchiveAreNotWritten) {
    QSP_SKIP_WITHOUT_STANDIN();
    PluginSite site;
    std::vector<ArchiveItem> items = bundle_items(BUNDLE, "1.0.0");
    items.push_back(ArchiveItem::file("../../escaped-slash.txt", "out"));
    items.push_back(ArchiveItem::file("..\\..\\escaped-backslash.txt", "out"));
    items.push_back(ArchiveItem::file(std::string(BUNDLE) + "/../../../escaped-inner.txt", "out"));
    items.push_back(ArchiveItem::symlink(std::string(BUNDLE) + "/Contents/link", "/etc/passwd"));
    site.add_release("1.0.0");
    site.set_package_items("1.0.0", items);
    site.publish("1.0.0");

    const Outcome out = act(shell, "install");
    ASSERT_TRUE(out.result) << out.full();
    EXPECT_EQ(bundle_binary_version(site.bundle_path()), "1.0.0");
    // The link entry must not end up as a symbolic link in the installed bundle.
    EXPECT_FALSE(fs::is_symlink(site.bundle_path() / "Contents" / "link"));
    // None of the three escaped names may appear in the temporary folder, its parent, or the
    // sandbox root.
    for (const fs::path& dir : {system_temp_dir(), system_temp_dir().parent_path(), sandbox_root()}) {
        for (const char* name : {"escaped-slash.txt", "escaped-backslash.txt", "escaped-inner.txt"})
            EXPECT_FALSE(fs::exists(dir / name)) << (dir / name);
    }
}

TEST_F(InstallFlow, ABadInstallFolderOrBundleNameIsRefusedBeforeAnythingHappens) {
    struct Case {
        std::string install_path;
        std::string bundle;
        std::string expected;
    };
    PluginSite site;
    const std::string root = site.install_root().string();
    // The install folder must be absolute. The bundle name must be a single plain folder name: no
    // dots alone, no empty name, no separators of either kind and no drive prefix.
    const std::vector<Case> cases = {
        {"Plugins/OFX", BUNDLE, "The package's install folder is not an absolute path: Plugins/OFX"},
        {"", BUNDLE, "The package's install folder is not an absolute path: "},
        {root, "..", "The package's bundle name is not a plain folder name: .."},
        {root, ".", "The package's bundle name is not a plain folder name: ."},
        {root, "", "The package's bundle name is not a plain folder name: "},
        {root, "../Tint.ofx.bundle", "The package's bundle name is not a plain folder name: ../Tint.ofx.bundle"},
        {root, "x\\Tint.ofx.bundle", "The package's bundle name is not a plain folder name: x\\Tint.ofx.bundle"},
        {root, "C:Tint.ofx.bundle", "The package's bundle name is not a plain folder name: C:Tint.ofx.bundle"},
    };
    site.add_release("1.0.0");
    // Every case is refused in "preparing", checked with a fresh shell per case.
    for (const Case& c : cases) {
        PlatformPackage& p = site.package("1.0.0");
        p.installPath = c.install_path;
        p.bundleName = c.bundle;
        site.publish("1.0.0");
        auto quiet = std::make_shared<RecordingShell>();
        EXPECT_EQ(act(quiet, "install").full(), c.expected);
        EXPECT_EQ(quiet->phases(), Phases{"preparing"});
    }
    // Across all the cases the package is never downloaded and no state is written.
    EXPECT_EQ(site.server().request_count("/manifests/pkg/tint-1.0.0.zip"), 0u);
    EXPECT_EQ(state_bytes(), "");
}

// ---- two actions at once -----------------------------------------------------------

TEST_F(InstallFlow, TwoInstallsOfTheSameBundleTakeTurnsAtTheElevatedStep) {
    QSP_SKIP_WITHOUT_STANDIN();
    PluginSite site;
    site.add_release("1.0.0");
    site.publish("1.0.0");
    // With a pace both actions reach the elevated step at about the same time.
    EnvGuard pace("QSP_PROGRESS_PACE_MS", "150");
    // Both shells append to one shared log, so the events of the two actions appear in a single
    // order.
    auto log = std::make_shared<RecordingShell::Log>();
    auto a = std::make_shared<RecordingShell>("a", log);
    auto b = std::make_shared<RecordingShell>("b", log);
    Outcome out_a, out_b;
    // The install and the reinstall run on separate threads, and both must succeed.
    std::thread ta([&] { out_a = act(a, "install"); });
    std::thread tb([&] { out_b = act(b, "reinstall"); });
    ta.join();
    tb.join();
    ASSERT_TRUE(out_a.result) << out_a.full();
    ASSERT_TRUE(out_b.result) << out_b.full();

    // The elevated phases of one action never interleave with the other's.
    std::vector<std::string> elevated;
    for (const SeenEvent& e : log->events)
        if (e.phase == "waitingForAdmin" || e.phase == "installing") elevated.push_back(e.shell + ":" + e.phase);
    // Each action reports one waitingForAdmin and one installing event, four in all.
    ASSERT_EQ(elevated.size(), 4u);
    // The first pair and the second pair each come from a single shell, so one action finishes its
    // elevated step before the other's begins.
    EXPECT_EQ(elevated[0].substr(0, 1), elevated[1].substr(0, 1)) << ::testing::PrintToString(elevated);
    EXPECT_EQ(elevated[2].substr(0, 1), elevated[3].substr(0, 1)) << ::testing::PrintToString(elevated);

    // Both actions installed 1.0.0, leaving one record, no backup and two log entries.
    EXPECT_EQ(bundle_binary_version(site.bundle_path()), "1.0.0");
    EXPECT_FALSE(fs::exists(site.backup_path()));
    EXPECT_EQ(only_record().installedVersion, "1.0.0");
    EXPECT_EQ(read_activity_log().size(), 2u);
}

}  // namespace
}  // namespace qsp
