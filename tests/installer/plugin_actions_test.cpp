// apply_plugin_action: the table of action words, adopt, uninstall, the
// activity entry of every call, and whole calls through the headless driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "activity/activity_log.hpp"
#include "catalog/dashboard.hpp"
#include "installer/action_fixtures.hpp"
#include "installer/elevated_runner.hpp"
#include "installer/install_records.hpp"
#include "installer/plugin_actions.hpp"
#include "installer/package_checks.hpp"
#include "installer/running_host.hpp"
#include "installer/temp_dir.hpp"
#include "installer/standin_simulation.hpp"
#include "installer/system_traits.hpp"
#include "installer/worker_scripts.hpp"
#include "lib/command_error.hpp"
#include "support/waits.hpp"

namespace qsp {
namespace {

using namespace qsp::test;

// Writes the install marker into the bundle for plugin "tint", version 1.0.0 and identifier
// com.example.tint. This makes a bundle look installed by the app even though no install record
// exists, so the tests can tell the marker and the record apart.
void write_marker(const fs::path& bundle) {
    write_file(bundle / INSTALL_MARKER_PATH,
               R"({"pluginId":"tint","installedVersion":"1.0.0","bundleIdentifier":"com.example.tint",)"
               R"("installedAt":"2026-01-01T00:00:00+00:00"})");
}

// Builds a record for a second plugin whose bundle lies outside the test site. Tests seed it
// beside tint's data and then check that actions on tint leave it exactly as it was.
InstallRecord other_record() {
    InstallRecord r;
    r.pluginId = "shade";
    r.bundlePath = "/elsewhere/Shade.ofx.bundle";
    r.installedVersion = "3.1.0";
    r.bundleIdentifier = "com.example.shade";
    r.installedAt = "2026-01-01T00:00:00+00:00";
    return r;
}
// The key the tests use to store and look up other_record() in the installs map: that record's
// pluginId and bundlePath joined by "::". It must stay in step with the record's fields or lookups
// miss.
const std::string OTHER_KEY = "shade::/elsewhere/Shade.ofx.bundle";

// Fixture for these tests; site, shell, act and the state helpers they use come from
// PluginActionTest or the qsp::test helpers.
class PluginActions : public PluginActionTest {
protected:
    // Puts 1.0.0 in place through the install action, with a second,
    // unrelated record beside it.
    void install_old_release() {
        // The unrelated record goes in before the install, so the install itself has to preserve
        // an entry that already existed. Later tests compare against this record.
        update_install_state([](ManagedInstallState& s) { s.installs[OTHER_KEY] = other_record(); });
        // A fresh RecordingShell keeps the install's events out of the fixture's shell, so later
        // phases() checks on shell see only the action under test.
        const Outcome out = act(std::make_shared<RecordingShell>(), "install", "1.0.0");
        // This ASSERT only returns from the helper. The calling test goes on after a failed
        // install, and its own assertions then fail.
        ASSERT_TRUE(out.result) << out.full();
    }
};

// ---- action words ---------------------------------------------------------------

TEST_F(PluginActions, UnknownWordsFailAtOnceAndAreRecordedAsReceived) {
    // Snapshot of the server's request count, so the end of the test can show that no unknown word
    // made any request.
    const std::size_t requests_before = site.server().requests().size();
    int calls = 0;
    // These words differ from "install" only by case or surrounding spaces, plus an unrelated word
    // and an empty one. Matching is exact: no trimming and no case folding.
    for (const char* word : {"Install", " install", "INSTALL", "install ", "remove", ""}) {
        const Outcome out = act(shell, word, "1.0.0");
        ++calls;
        // The error quotes the word exactly as received, between backticks.
        EXPECT_EQ(out.full(), std::string("Unknown action `") + word + "`");
        EXPECT_EQ(out.code(), "unknown");
        // front() is the newest entry (the log is newest first, as the driver test shows), so each
        // pass checks the entry its own call just added.
        const ActivityEntry last = read_activity_log().front();
        EXPECT_EQ(last.action, word);
        EXPECT_EQ(last.pluginId, "tint");
        EXPECT_EQ(last.outcome, ActivityOutcome::Failed);
        // No version is recorded for an unknown word, even though "1.0.0" was passed.
        EXPECT_EQ(last.version, std::nullopt);
        EXPECT_EQ(last.summary, "Something went wrong.");
        // The full error text goes into details, while summary keeps the generic message.
        EXPECT_EQ(last.details, OptString(out.full()));
    }
    // No event reached the shell, and the next line shows that no request reached the server
    // either.
    EXPECT_TRUE(shell->seen().empty());
    EXPECT_EQ(site.server().requests().size(), requests_before);
    // Exactly one activity entry per call, so a failure is recorded once and never twice.
    EXPECT_EQ(read_activity_log().size(), static_cast<std::size_t>(calls));
}

// ---- adopt --------------------------------------------------------------------------

TEST_F(PluginActions, AdoptRecordsTheBundlesOwnVersionAndTouchesNothing) {
    // The bundle carries 1.5.0 while the catalog offers 2.0.0, so the reply's version shows which
    // of the two adopt reports.
    place_bundle(site.bundle_path(), "1.5.0");
    // Snapshot of the install root's tree, to prove that adopt writes nothing there; only the
    // install state changes.
    const auto tree_before = tree_of(site.install_root());

    const Outcome out = act(shell, "adopt", "9.9.9");  // the version is not read
    ASSERT_TRUE(out.result) << out.full();
    EXPECT_EQ(out.result->pluginId, "tint");
    EXPECT_EQ(out.result->action, "adopt");
    EXPECT_EQ(out.result->version, "1.5.0");
    EXPECT_EQ(out.result->message, "Tint is now managed by this app.");
    // Adopt emits only "preparing"; it never asks for administrator rights.
    EXPECT_EQ(shell->phases(), Phases{"preparing"});
    EXPECT_EQ(tree_of(site.install_root()), tree_before);

    const ManagedInstallState state = load_install_state();
    // The record is stored under tint's site key and holds the bundle's own version, path text and
    // identifier.
    ASSERT_EQ(state.installs.count(site.key()), 1u);
    const InstallRecord& r = state.installs.at(site.key());
    EXPECT_EQ(r.installedVersion, "1.5.0");
    EXPECT_EQ(r.bundlePath, site.bundle_text());
    EXPECT_EQ(r.bundleIdentifier, IDENTIFIER);

    const ActivityEntry last = read_activity_log().front();
    EXPECT_EQ(last.outcome, ActivityOutcome::Succeeded);
    EXPECT_EQ(last.action, "adopt");
    EXPECT_EQ(last.version, OptString("1.5.0"));
    EXPECT_EQ(last.summary, "Tint is now managed by this app.");

    // Called without a version. The second adopt is refused because the record written above now
    // exists.
    const Outcome again = act(shell, "adopt");
    EXPECT_EQ(again.full(), "Tint is already managed by this app.");
    EXPECT_EQ(again.code(), "already_managed");
}

// The folders that killed runs left behind are swept beside the action and
// never hold back its first event: every one is still there when
// "preparing" arrives, and all go while the action runs or soon after.
TEST_F(PluginActions, LeftBehindFoldersAreSweptAfterTheFirstEvent) {
    // Twenty staging folders, each holding an extracted bundle's Info.plist, plus one elevation
    // folder. Each is created with the same prefix and random-name length as the folders real runs
    // use, so the sweep takes them for ones left behind.
    std::vector<fs::path> left;
    for (int i = 0; i < 20; ++i) {
        left.push_back(TempDir::create_owned(STAGING_FOLDER.prefix, STAGING_FOLDER.random_len).release());
        write_file(left.back() / "extract" / "Tint.ofx.bundle" / "Contents" / "Info.plist", "plist");
    }
    left.push_back(TempDir::create_owned(ELEVATION_FOLDER.prefix, ELEVATION_FOLDER.random_len).release());
    // Counts how many of the folders still exist. It is used both at the first event and by the
    // polling loop below.
    const auto still_there = [&left] {
        std::size_t n = 0;
        for (const fs::path& p : left) n += fs::exists(p) ? 1 : 0;
        return n;
    };
    // Counts the left-behind folders when the first event arrives.
    class FirstEventShell : public RecordingShell {
    public:
        explicit FirstEventShell(std::function<std::size_t()> count) : count_(std::move(count)) {}
        // Only the first emit records a count. Once the optional is set, later events leave it
        // alone.
        void emit(std::string_view event, std::string payload_json) override {
            if (!at_first_event) at_first_event = count_();
            RecordingShell::emit(event, std::move(payload_json));
        }
        std::optional<std::size_t> at_first_event;

    private:
        std::function<std::size_t()> count_;
    };
    auto first_event = std::make_shared<FirstEventShell>(still_there);

    place_bundle(site.bundle_path(), "1.5.0");
    const Outcome out = act(first_event, "adopt");
    ASSERT_TRUE(out.result) << out.full();
    // All 21 folders still exist when "preparing" arrives, which shows the sweep did not run
    // before the first event.
    EXPECT_EQ(first_event->at_first_event, left.size());
    // Polls every 10 ms for up to two minutes, because the sweep may finish after the action has
    // already replied.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (still_there() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(still_there(), 0u);
}

// When the bundle's plist has no version, the reply reports the catalog's 2.0.0, but the stored
// record keeps an empty installedVersion.
TEST_F(PluginActions, AdoptOfABundleWithoutAVersionRepliesWithTheCatalogs) {
    place_bundle(site.bundle_path(), "1.5.0", IDENTIFIER, /*plist_version=*/false);
    const Outcome out = act(shell, "adopt");
    ASSERT_TRUE(out.result) << out.full();
    EXPECT_EQ(out.result->version, "2.0.0");
    EXPECT_EQ(load_install_state().installs.at(site.key()).installedVersion, "");
}

// Each case starts from an empty bundle path and a reset data directory, and 2.0.0 is published
// again. The case then arranges its own scene and checks the refusal text and that the state bytes
// did not change.
TEST_F(PluginActions, AdoptRefusals) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"nothing there", [] {}, "Tint is not installed."},
        {"marker",
         [&] {
             // A marker alone, with no record, is enough for adopt to count the bundle as already
             // managed.
             place_bundle(site.bundle_path(), "1.0.0");
             write_marker(site.bundle_path());
         },
         "Tint is already managed by this app."},
        {"record",
         [&] {
             // A record under tint's key also counts as managed, with no marker and with every
             // other field copied from the shade record.
             place_bundle(site.bundle_path(), "1.0.0");
             update_install_state([&](ManagedInstallState& s) {
                 InstallRecord r = other_record();
                 r.pluginId = "tint";
                 s.installs[site.key()] = r;
             });
         },
         "Tint is already managed by this app."},
        {"wrong identifier", [&] { place_bundle(site.bundle_path(), "1.0.0", "com.other.tint"); },
         "Bundle identifier mismatch. Expected com.example.tint, found com.other.tint"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The error_code overload keeps remove_all from throwing whatever it finds at the bundle
        // path, including nothing at all.
        std::error_code ec;
        fs::remove_all(site.bundle_path(), ec);
        reset_data_dir();
        // Publishing after the reset gives every case the same 2.0.0 catalog.
        site.publish("2.0.0");
        c.arrange();
        // Comparing raw bytes shows that a refusal leaves the state file exactly as it was.
        const std::string state_before = state_bytes();
        EXPECT_EQ(act(shell, "adopt").full(), c.expected);
        EXPECT_EQ(state_bytes(), state_before);
    }
}

// ---- uninstall ------------------------------------------------------------------------

TEST_F(PluginActions, UninstallRemovesTheBundleAndOnlyItsRecord) {
    QSP_SKIP_WITHOUT_STANDIN();
    // Leaves tint 1.0.0 installed, with the shade record beside it.
    install_old_release();
    const Outcome out = act(shell, "uninstall", "1.0.0");
    ASSERT_TRUE(out.result) << out.full();
    EXPECT_EQ(out.result->pluginId, "tint");
    EXPECT_EQ(out.result->action, "uninstall");
    EXPECT_EQ(out.result->version, "2.0.0");  // the catalog's, not the installed one
    EXPECT_EQ(out.result->message, "Tint removed.");
    // Uninstall goes through the administrator prompt before it removes anything.
    EXPECT_EQ(shell->phases(), (Phases{"preparing", "waitingForAdmin", "removing"}));
    EXPECT_FALSE(fs::exists(site.bundle_path()));
    // Only the bundle goes; the install root itself is kept.
    EXPECT_TRUE(fs::exists(site.install_root()));

    const ManagedInstallState state = load_install_state();
    // Only the shade record remains, and it is equal to the seeded one field for field.
    ASSERT_EQ(state.installs.size(), 1u);
    EXPECT_EQ(state.installs.at(OTHER_KEY), other_record());

    const ActivityEntry last = read_activity_log().front();
    EXPECT_EQ(last.action, "uninstall");
    EXPECT_EQ(last.version, OptString("2.0.0"));
    EXPECT_EQ(last.summary, "Tint removed.");
}

// A marker without a record is enough to allow an uninstall. With no record of tint to drop, the
// whole state, shade's record included, stays as it was.
TEST_F(PluginActions, UninstallOfAMarkedBundleWithoutARecordKeepsTheRecords) {
    QSP_SKIP_WITHOUT_STANDIN();
    place_bundle(site.bundle_path(), "1.0.0");
    write_marker(site.bundle_path());
    update_install_state([](ManagedInstallState& s) { s.installs[OTHER_KEY] = other_record(); });
    // Whole-state snapshot taken before the uninstall, compared for equality afterwards.
    const ManagedInstallState before = load_install_state();

    const Outcome out = act(shell, "uninstall");
    ASSERT_TRUE(out.result) << out.full();
    EXPECT_FALSE(fs::exists(site.bundle_path()));
    EXPECT_EQ(load_install_state(), before);
}

TEST_F(PluginActions, UninstallRefusesBeforeAnyPrompt) {
    // Present but neither marked nor recorded.
    place_bundle(site.bundle_path(), "1.0.0");
    // The refusal comes after "preparing" but before "waitingForAdmin", so no prompt appears and
    // the bundle stays in place.
    const Outcome foreign = act(shell, "uninstall");
    EXPECT_EQ(foreign.full(), "Tint was not installed by this app, so it will not be removed automatically.");
    EXPECT_EQ(shell->phases(), Phases{"preparing"});
    EXPECT_TRUE(fs::exists(site.bundle_path()));

    fs::remove_all(site.bundle_path());
    // With the bundle gone, the refusal changes to "not installed." state_bytes() is still empty:
    // neither refusal wrote any install state.
    EXPECT_EQ(act(shell, "uninstall").full(), "Tint is not installed.");
    EXPECT_EQ(state_bytes(), "");
}

TEST_F(PluginActions, AHostMessageWinsOverAMissingBundle) {
    // The random suffix keeps the name from matching any process already on the machine. While
    // `running` is in scope, a host with that name counts as running.
    const std::string host = "Resolve" + random_alnum(8);
    site.package("2.0.0").hostProcesses = {host};
    site.publish("2.0.0");
    RunningHost running(host);
    // No bundle exists, yet the running-host check wins. It fires during "preparing", before any
    // prompt.
    const Outcome out = act(shell, "uninstall");
    EXPECT_EQ(out.full(), "Close the running host applications before continuing: " + host);
    EXPECT_EQ(out.code(), "host_running");
    EXPECT_EQ(shell->phases(), Phases{"preparing"});
}

TEST_F(PluginActions, AFailedRemovalKeepsTheBundleAndItsRecord) {
    QSP_SKIP_WITHOUT_STANDIN();
    install_old_release();
    // Taken after the install, so both failures below must leave the state byte for byte as it
    // was.
    const std::string state_before = state_bytes();
    {
        // The guard is scoped so that the failing worker does not affect the cancelled call that
        // follows.
        EnvGuard fail(TEST_WORKER_FAIL_ENV, "remove");
        const Outcome out = act(shell, "uninstall");
        EXPECT_EQ(out.full(), "The plugin could not be removed: The privileged command failed");
        EXPECT_EQ(shell->phases(), (Phases{"preparing", "waitingForAdmin", "removing"}));
    }
    // The bundle still holds the 1.0.0 binary after the failed removal.
    EXPECT_EQ(bundle_binary_version(site.bundle_path()), "1.0.0");
    EXPECT_EQ(state_bytes(), state_before);

    // A fresh shell, so its phases show only the cancelled call.
    auto declined = std::make_shared<RecordingShell>();
    {
        EnvGuard cancel(TEST_ELEVATION_ENV, "cancel");
        const Outcome out = act(declined, "uninstall");
        EXPECT_EQ(out.full(), "The plugin could not be removed: The administrator prompt was cancelled");
        EXPECT_EQ(out.code(), "elevation_cancelled");
        // Cancelling the prompt stops the action before "removing".
        EXPECT_EQ(declined->phases(), (Phases{"preparing", "waitingForAdmin"}));
    }
    EXPECT_EQ(bundle_binary_version(site.bundle_path()), "1.0.0");
    EXPECT_EQ(state_bytes(), state_before);
}

TEST_F(PluginActions, TwoRemovalsOfOneBundleAtOnce) {
    QSP_SKIP_WITHOUT_STANDIN();
    install_old_release();
    Outcome first, second;
    // Each thread gets its own shell, so events from the two calls never mix.
    std::thread a([&] { first = act(std::make_shared<RecordingShell>(), "uninstall"); });
    std::thread b([&] { second = act(std::make_shared<RecordingShell>(), "uninstall"); });
    a.join();
    b.join();
    // Exactly one of the two calls succeeds. The other runs its check only after the bundle is
    // gone, so the removals do not overlap.
    EXPECT_NE(first.result.has_value(), second.result.has_value()) << first.full() << " / " << second.full();
    // Picks whichever call failed and checks its message.
    EXPECT_EQ((first.error ? first : second).full(), "Tint is not installed.");
    EXPECT_FALSE(fs::exists(site.bundle_path()));
    EXPECT_EQ(load_install_state().installs.count(site.key()), 0u);
    EXPECT_EQ(load_install_state().installs.count(OTHER_KEY), 1u);
}

// The removal has to reread the state before writing it. If it wrote back its first snapshot, the
// shade record stored in between would be lost.
TEST_F(PluginActions, ARecordStoredWhileARemovalRunsIsKept) {
    QSP_SKIP_WITHOUT_STANDIN();
    install_old_release();
    // With a pace the removal spends a while between its first look at the
    // state and its change of it; another action records its install then.
    EnvGuard pace("QSP_PROGRESS_PACE_MS", "300");
    Outcome out;
    std::thread removal([&] { out = act(shell, "uninstall"); });
    while (shell->seen().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A shade package is made from tint's 1.0.0 package by changing only the bundle name and
    // identifier, then recorded as 4.0.0.
    PlatformPackage shade = site.package("1.0.0");
    shade.bundleName = "Shade.ofx.bundle";
    shade.bundleIdentifier = "com.example.shade";
    record_managed_install("shade", "4.0.0", shade, shade.installPath);
    removal.join();
    ASSERT_TRUE(out.result) << out.full();

    const ManagedInstallState state = load_install_state();
    EXPECT_EQ(state.installs.count(site.key()), 0u);
    EXPECT_EQ(state.installs.count(OTHER_KEY), 1u);
    // The key is built the same way the store builds it. It differs from OTHER_KEY because its
    // bundle path differs.
    const std::string shade_key = install_key("shade", bundle_path_text(shade.installPath, "Shade.ofx.bundle"));
    ASSERT_EQ(state.installs.count(shade_key), 1u);
    EXPECT_EQ(state.installs.at(shade_key).installedVersion, "4.0.0");
}

// ---- offline ----------------------------------------------------------------------------

TEST_F(PluginActions, AdoptAndUninstallWorkFromTheCatalogCache) {
    ASSERT_FALSE(dashboard_state().catalogOffline);  // writes catalog-cache.json
    site.take_offline();
    // From here on only the cached catalog is available.
    place_bundle(site.bundle_path(), "1.0.0");

    const Outcome adopt = act(shell, "adopt");
    ASSERT_TRUE(adopt.result) << adopt.full();
    // Adopt reports the bundle's own 1.0.0 without reaching the site.
    EXPECT_EQ(adopt.result->version, "1.0.0");

    // The skip sits here so that the adopt half still runs everywhere.
    QSP_SKIP_WITHOUT_STANDIN();  // the removal that follows
    const Outcome remove = act(shell, "uninstall");
    ASSERT_TRUE(remove.result) << remove.full();
    // Uninstall reports the cached catalog's 2.0.0.
    EXPECT_EQ(remove.result->version, "2.0.0");
    EXPECT_FALSE(fs::exists(site.bundle_path()));
    EXPECT_TRUE(load_install_state().installs.empty());
}

// ---- pace --------------------------------------------------------------------------------

TEST_F(PluginActions, ASuccessWaitsForThePaceAndAFailureDoesNot) {
    place_bundle(site.bundle_path(), "1.0.0");
    {
        EnvGuard pace("QSP_PROGRESS_PACE_MS", "400");
        const Outcome out = act(shell, "adopt");
        const auto done = std::chrono::steady_clock::now();
        ASSERT_TRUE(out.result) << out.full();
        // Adopt emits one event. The reply comes at least 400 ms after it, so a success holds its
        // reply until the pace has passed since that event.
        ASSERT_EQ(shell->seen().size(), 1u);
        EXPECT_GE(done - shell->seen()[0].at, std::chrono::milliseconds(400));
    }
    {
        // A refusal replies without the final wait: a pace of ten minutes
        // is not waited for.
        EnvGuard pace("QSP_PROGRESS_PACE_MS", "600000");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(act(shell, "adopt").full(), "Tint is already managed by this app.");
        // Bounded by HANG_LIMIT rather than measured exactly.
        EXPECT_LT(std::chrono::steady_clock::now() - start, test::HANG_LIMIT);
    }
}

// ---- after a crash ---------------------------------------------------------------------------

// (An install killed midway: killed_action_test.cpp.)

// ---- whole calls through the headless driver ------------------------------------------------

Json answer_json(const DriverRun& run) { return Json::parse(run.answer); }

// The phases of the event lines the driver printed.
Phases driver_phases(const DriverRun& run) {
    // Only lines that start with {"event": are parsed (rfind at position 0 is a prefix test); all
    // other output is skipped.
    Phases out;
    for (const std::string& line : lines_of(run.out)) {
        if (line.rfind("{\"event\":", 0) != 0) continue;
        const Json j = Json::parse(line);
        // Every event line the driver prints must be a plugin-progress event.
        EXPECT_EQ(j.at("event"), "plugin-progress");
        const std::string phase = j.at("payload").at("phase").get<std::string>();
        // Only back-to-back "downloading" entries collapse into one; every other phase is kept,
        // even when repeated. For example, preparing, downloading, downloading, verifying becomes
        // preparing, downloading, verifying.
        if (out.empty() || out.back() != phase || phase != "downloading") out.push_back(phase);
    }
    return out;
}

// One sequence through the driver: install 1.0.0, update, a refused older install, downgrade,
// reinstall, a cancelled uninstall, an uninstall, then adopt. The activity log is checked at the
// end.
TEST_F(PluginActions, EveryActionThroughTheDriver) {
    QSP_SKIP_WITHOUT_STANDIN();
    QSP_SKIP_WITHOUT_DRIVER();
    // version_json is pasted in as raw JSON, so a string version must arrive already quoted. The
    // default passes JSON null.
    const auto call = [](const std::string& action, const std::string& version_json = "null") {
        return run_driver("apply_plugin_action",
                          R"({"pluginId":"tint","action":")" + action + R"(","version":)" + version_json + "}");
    };

    DriverRun install = call("install", "\"1.0.0\"");
    // An unresolved run is a rejected call. The driver's output and error text are printed to
    // explain it.
    ASSERT_TRUE(install.resolved) << install.out << install.err;
    EXPECT_EQ(install.answer,
              R"({"pluginId":"tint","action":"install","version":"1.0.0","message":"Tint 1.0.0 installed."})");
    EXPECT_EQ(driver_phases(install),
              (Phases{"preparing", "downloading", "verifying", "extracting", "waitingForAdmin", "installing"}));
    EXPECT_EQ(bundle_binary_version(site.bundle_path()), "1.0.0");

    DriverRun update = call("update");
    ASSERT_TRUE(update.resolved) << update.out << update.err;
    EXPECT_EQ(answer_json(update).at("message"), "Tint updated to 2.0.0.");

    // An install older than the installed copy is refused and points the user to a downgrade
    // instead. The text arrives in the error's details.
    DriverRun older = call("install", "\"1.0.0\"");
    ASSERT_FALSE(older.resolved);
    EXPECT_EQ(answer_json(older).at("details"),
              "1.0.0 is older than the installed copy. Choose it from the version list to downgrade.");

    DriverRun down = call("downgrade", "\"1.0.0\"");
    ASSERT_TRUE(down.resolved) << down.out << down.err;
    EXPECT_EQ(answer_json(down).at("message"), "Tint downgraded to 1.0.0.");

    DriverRun reinstall = call("reinstall", "\"1.0.0\"");
    ASSERT_TRUE(reinstall.resolved) << reinstall.out << reinstall.err;
    EXPECT_EQ(answer_json(reinstall).at("message"), "Tint 1.0.0 reinstalled.");

    {
        EnvGuard cancel(TEST_ELEVATION_ENV, "cancel");
        DriverRun declined = call("uninstall");
        ASSERT_FALSE(declined.resolved);
        // The error answer carries the code, a summary ending "Nothing was changed.", and the full
        // details.
        EXPECT_EQ(
            declined.answer,
            R"({"code":"elevation_cancelled","summary":"The administrator prompt was cancelled. Nothing was changed.",)"
            R"("details":"The plugin could not be removed: The administrator prompt was cancelled"})");
        EXPECT_EQ(driver_phases(declined), (Phases{"preparing", "waitingForAdmin"}));
    }

    // The 0.0.1 is ignored: the reply still shows the catalog's 2.0.0.
    DriverRun uninstall = call("uninstall", "\"0.0.1\"");
    ASSERT_TRUE(uninstall.resolved) << uninstall.out << uninstall.err;
    EXPECT_EQ(uninstall.answer,
              R"({"pluginId":"tint","action":"uninstall","version":"2.0.0","message":"Tint removed."})");
    EXPECT_EQ(driver_phases(uninstall), (Phases{"preparing", "waitingForAdmin", "removing"}));
    EXPECT_FALSE(fs::exists(site.bundle_path()));

    place_bundle(site.bundle_path(), "1.2.0");
    // These arguments leave version out entirely, and adopt still resolves.
    DriverRun adopt = run_driver("apply_plugin_action", R"({"pluginId":"tint","action":"adopt"})");
    ASSERT_TRUE(adopt.resolved) << adopt.out << adopt.err;
    EXPECT_EQ(adopt.answer,
              R"({"pluginId":"tint","action":"adopt","version":"1.2.0","message":"Tint is now managed by this app."})");
    EXPECT_EQ(driver_phases(adopt), Phases{"preparing"});

    // One activity entry per call, newest first.
    const std::vector<ActivityEntry> log = read_activity_log();
    std::vector<std::string> words;
    // Each entry becomes action:outcome, using the lowercase outcome word from to_word.
    for (const ActivityEntry& e : log) words.push_back(e.action + ":" + to_word(e.outcome));
    EXPECT_EQ(words, (std::vector<std::string>{"adopt:succeeded", "uninstall:succeeded", "uninstall:failed",
                                               "reinstall:succeeded", "downgrade:succeeded", "install:failed",
                                               "update:succeeded", "install:succeeded"}));
}

// An Info.plist in UTF-16 (as some editors save it) is not read; the reply
// is still a whole CommandError whose details quote no raw byte.
TEST_F(PluginActions, AnInfoPlistInUtf16GivesACommandErrorWithItsDetails) {
    QSP_SKIP_WITHOUT_DRIVER();
    place_bundle(site.bundle_path(), "1.0.0");
    // UTF-16LE: the byte-order mark FF FE, then each ASCII character followed by a zero byte.
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><dict/></plist>")) {
        utf16.push_back(c);
        utf16.push_back('\0');
    }
    write_file(site.bundle_path() / "Contents/Info.plist", utf16);
    // The details give the offset and the byte in hex, never the raw byte itself.
    const std::string details =
        "Failed to read the bundle's Info.plist: Invalid text property list at offset 0: unexpected byte 0xFF";

    DriverRun adopt = run_driver("apply_plugin_action", R"({"pluginId":"tint","action":"adopt","version":null})");
    ASSERT_FALSE(adopt.resolved);
    // The whole answer is compared, so the details must come through verbatim inside valid JSON.
    EXPECT_EQ(adopt.answer, R"({"code":"unknown","summary":"Something went wrong.","details":")" + details + R"("})");
    // The failed adopt is still recorded, with the same details.
    ASSERT_EQ(read_activity_log().size(), 1u);
    EXPECT_EQ(read_activity_log()[0].details, OptString(details));

    // The same package through an install.
    std::vector<ArchiveItem> items = bundle_items(BUNDLE, "2.0.0");
    // Only the Info.plist item of the 2.0.0 package is replaced; the rest of the package stays as
    // built.
    for (ArchiveItem& item : items)
        if (item.name == std::string(BUNDLE) + "/Contents/Info.plist") item.data = utf16;
    site.set_package_items("2.0.0", items);
    site.publish("2.0.0");
    DriverRun install = run_driver("apply_plugin_action", R"({"pluginId":"tint","action":"install","version":null})");
    ASSERT_FALSE(install.resolved);
    // The install fails with the same details as the adopt.
    EXPECT_EQ(answer_json(install).at("details"), details);
}

// An XML Info.plist nested deeper than any real one, within the size limit
// and far beyond it (180,000 levels, which the XML library cannot even free
// on an 8 MiB stack): each adopt and install is refused with a whole
// CommandError, recorded, and leaves no staging folder.
TEST_F(PluginActions, ADeepXmlInfoPlistGivesACommandErrorNotACrash) {
    QSP_SKIP_WITHOUT_DRIVER();
    // The 4000-level plist is within the size limit and is refused by the depth check. The
    // 180000-level one is refused by the size check.
    const std::pair<std::string, std::string> cases[] = {
        {deep_xml_plist(4000), "Invalid XML property list: values are nested too deeply"},  // 60 KB
        {deep_xml_plist(180000), "The property list is too large"},
    };
    place_bundle(site.bundle_path(), "1.0.0");
    int runs = 0;
    // For each depth, an adopt of the placed bundle and then an install of a package carrying the
    // same plist.
    for (const auto& [plist, cause] : cases) {
        SCOPED_TRACE(cause);
        const std::string details = "Failed to read the bundle's Info.plist: " + cause;
        const std::string error =
            R"({"code":"unknown","summary":"Something went wrong.","details":")" + details + R"("})";

        write_file(site.bundle_path() / "Contents/Info.plist", plist);
        DriverRun adopt = run_driver("apply_plugin_action", R"({"pluginId":"tint","action":"adopt","version":null})");
        EXPECT_FALSE(adopt.resolved);
        // On failure, the driver's error output is shown cut to its first 2000 characters.
        EXPECT_EQ(adopt.answer, error) << adopt.err.substr(0, 2000);

        std::vector<ArchiveItem> items = bundle_items(BUNDLE, "2.0.0");
        for (ArchiveItem& item : items)
            if (item.name == std::string(BUNDLE) + "/Contents/Info.plist") item.data = plist;
        site.set_package_items("2.0.0", items);
        site.publish("2.0.0");
        DriverRun install =
            run_driver("apply_plugin_action", R"({"pluginId":"tint","action":"install","version":null})");
        EXPECT_FALSE(install.resolved);
        EXPECT_EQ(install.answer, error) << install.err.substr(0, 2000);
        // The install's last phase is "extracting", so the plist fails to read after extraction
        // and before any prompt.
        EXPECT_EQ(driver_phases(install).back(), "extracting");
        // The failed install leaves no staging folder behind.
        EXPECT_EQ(leftover_temp_folders(), std::vector<std::string>{});

        runs += 2;
        const std::vector<ActivityEntry> log = read_activity_log();
        ASSERT_EQ(log.size(), static_cast<std::size_t>(runs));
        // The two newest entries are this case's adopt and install; both failed with the same
        // details.
        for (const ActivityEntry& entry : {log[0], log[1]}) {
            EXPECT_EQ(entry.outcome, ActivityOutcome::Failed);
            EXPECT_EQ(entry.details, OptString(details));
        }
    }
    // After all cases, the placed bundle still has its 1.0.0 binary.
    EXPECT_EQ(bundle_binary_version(site.bundle_path()), "1.0.0");
}

// Arguments that fail to decode get an "invalid args" answer naming the bad key. No events are
// printed and nothing is recorded.
TEST_F(PluginActions, ArgumentsThatDoNotDecodeRunNothingAndAreNotRecorded) {
    QSP_SKIP_WITHOUT_DRIVER();
    struct Case {
        const char* args;
        const char* key;
    };
    // A missing pluginId, a numeric action and a numeric version: each fails on the named key.
    for (const Case& c : {Case{R"({"action":"install","version":null})", "pluginId"},
                          Case{R"({"pluginId":"tint","action":5,"version":null})", "action"},
                          Case{R"({"pluginId":"tint","action":"install","version":7})", "version"}}) {
        DriverRun run = run_driver("apply_plugin_action", c.args);
        EXPECT_FALSE(run.resolved);
        // Only the prefix is checked, via rfind at position 0; the decoder's own message follows
        // it.
        EXPECT_EQ(run.answer.rfind(std::string("invalid args `") + c.key + "` for command `apply_plugin_action`: ", 0),
                  0u)
            << run.answer;
        EXPECT_EQ(driver_phases(run), Phases{});
    }
    // None of the three calls wrote to the log or placed a bundle.
    EXPECT_TRUE(read_activity_log().empty());
    EXPECT_FALSE(fs::exists(site.bundle_path()));

    // A missing version is null; an unknown word is a recorded failure.
    DriverRun unknown = run_driver("apply_plugin_action", R"({"pluginId":"tint","action":"Install"})");
    ASSERT_FALSE(unknown.resolved);
    EXPECT_EQ(unknown.answer,
              R"({"code":"unknown","summary":"Something went wrong.","details":"Unknown action `Install`"})");
    ASSERT_EQ(read_activity_log().size(), 1u);
    // The word is recorded exactly as sent, capital letter included.
    EXPECT_EQ(read_activity_log()[0].action, "Install");
}

}  // namespace
}  // namespace qsp
