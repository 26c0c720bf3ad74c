/*
 * Tests the elevated install and remove runner end to end through the real launcher, plus the text
 * functions that turn a run's exit code, standard error and error file into an error. The fixture
 * stages a bundle in a fresh temporary folder, aims the install at an OFX/Plugins root beside it,
 * and records progress through a HeadlessShell whose payloads phases() reads back. SetUp clears
 * the prompt, worker-failure and pace variables, and each test then sets through the EnvGuard the
 * prompt outcome or worker step it wants to fail. Many tests also check that no .tmp elevation
 * folder is left in the system temporary folder.
 */
#include "installer/elevated_runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "installer/standin_simulation.hpp"
#include "installer/system_traits.hpp"
#include "installer/temp_dir.hpp"
#include "installer/worker_scripts.hpp"
#include "shell/headless_shell.hpp"
#include "support/env_guard.hpp"
#include "support/errors.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using test::make_temp_dir;
using test::read_file;
using test::write_file;

// Every file below `root` with its content, as "relative/path=content".
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    // A missing root yields an empty map instead of throwing, so the tree of a folder that does
    // not exist can still be compared.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // generic_string gives forward slashes on every system, so the keys are the same however
        // the system spells paths.
        const std::string rel = fs::relative(e.path(), root).generic_string();
        // Folders map to "<dir>", so two trees are equal only when they hold the same folders,
        // empty ones included, as well as the same file contents.
        out[rel] = e.is_regular_file() ? read_file(e.path()) : std::string("<dir>");
    }
    return out;
}

// Both files embed the version, so bundles of different versions differ in every file that tree()
// reads.
void make_bundle(const fs::path& bundle, const std::string& version) {
    write_file(bundle / "Contents" / "Info.plist", "<plist>" + version + "</plist>");
    write_file(bundle / "Contents" / "Win64" / "Glow.ofx", "binary " + version);
}

// The elevation folders (".tmp" + 6 characters) left in the temporary folder.
std::vector<std::string> elevation_folders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(system_temp_dir())) {
        const std::string name = e.path().filename().string();
        // rfind at position 0 is a prefix test, and a size of 10 is ".tmp" plus six characters,
        // which keeps other entries starting with .tmp out.
        if (name.rfind(".tmp", 0) == 0 && name.size() == 10) out.push_back(name);
    }
    return out;
}

// Yields the error text that test::error_of takes from running f, so tests can compare whole error
// chains as one string.
std::string chain_of(const std::function<void()>& f) { return test::error_of(f); }

class ElevatedRunner : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing the three variables first means each test starts from the default prompt, no
        // simulated step failure and no pacing, unless it sets them itself.
        env.set(TEST_ELEVATION_ENV, nullptr);
        env.set(TEST_WORKER_FAIL_ENV, nullptr);
        env.set("QSP_PROGRESS_PACE_MS", nullptr);
        work = make_temp_dir("elevated");
        staged = work / "staging" / "Glow.ofx.bundle";
        make_bundle(staged, "2.0");
        root = work / "OFX" / "Plugins";
        target = root / "Glow.ofx.bundle";
        backup = root / "Glow.ofx.bundle.qsp-backup";
        // The reporter emits into shell, so phases() sees every event it sends; a test that swaps
        // shell must rebuild the reporter too.
        reporter = new_progress_reporter(shell, "glow");
    }

    // Both helpers read root and reporter when called, so a test that reassigns root or target
    // beforehand redirects the run.
    void install() { run_elevated_install(staged, root, "Glow.ofx.bundle", reporter.get()); }
    void remove() { run_elevated_remove(root, "Glow.ofx.bundle", reporter.get()); }

    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& e : shell->events()) {
            // 9 is the length of the search text "phase":" with its quotes, so the substring
            // starts at the value and ends before its closing quote; for {"phase":"installing"} it
            // yields installing.
            auto pos = e.payload_json.find("\"phase\":\"");
            out.push_back(e.payload_json.substr(pos + 9, e.payload_json.find('"', pos + 9) - pos - 9));
        }
        return out;
    }

    test::EnvGuard env;
    std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>();
    std::unique_ptr<ProgressReporter> reporter;
    fs::path work, staged, root, target, backup;
};

TEST_F(ElevatedRunner, InstallCreatesTheFolderAndReportsInstallingOnce) {
    QSP_SKIP_WITHOUT_STANDIN();
    install();
    EXPECT_EQ(tree(target), tree(staged));
    EXPECT_FALSE(fs::exists(backup));
    // Exactly one event, so the run reported installing and no other phase.
    EXPECT_EQ(phases(), std::vector<std::string>{"installing"});
    // The elevation folder is gone once a successful run ends.
    EXPECT_TRUE(elevation_folders().empty());
}

// The shipped program installs no simulation source: whatever the test
// variables say, the prompt is approved and no step fails.
TEST_F(ElevatedRunner, WithoutASimulationSourceTheTestVariablesAreIgnored) {
    QSP_SKIP_WITHOUT_STANDIN();
    // While this test program's simulation source is in place, the cancel setting applies before
    // any worker step.
    env.set(TEST_ELEVATION_ENV, "cancel");
    env.set(TEST_WORKER_FAIL_ENV, "copy");
    EXPECT_EQ(chain_of([&] { install(); }), "The plugin could not be installed: The administrator prompt was cancelled")
        << "this test program simulates";

    struct NoSource {
        // NoSource swaps in an empty source and puts the saved one back in its destructor, so
        // later tests get it back even when an expectation here fails.
        StandInSimulationSource saved = set_stand_in_simulation_source({});
        ~NoSource() { set_stand_in_simulation_source(std::move(saved)); }
    } shipped;
    install();
    EXPECT_EQ(tree(target), tree(staged));
    // With no source, the removal failure setting is ignored as well, so the bundle is still
    // removed.
    env.set(TEST_WORKER_FAIL_ENV, "remove");
    remove();
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(ElevatedRunner, InstallOverAnExistingBundleReplacesItWithoutBackup) {
    QSP_SKIP_WITHOUT_STANDIN();
    make_bundle(target, "1.0");
    // old-only.txt exists only in the old bundle, so the equality below proves the old folder was
    // replaced, not merged with the new one.
    write_file(target / "Contents" / "old-only.txt", "x");
    install();
    EXPECT_EQ(tree(target), tree(staged)) << "no file of the old bundle is left";
    EXPECT_FALSE(fs::exists(backup));
}

TEST_F(ElevatedRunner, WithoutReporterNothingIsReported) {
    QSP_SKIP_WITHOUT_STANDIN();
    // A null reporter is accepted, and the shell then receives no event.
    run_elevated_install(staged, root, "Glow.ofx.bundle", nullptr);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(shell->events().empty());
}

TEST_F(ElevatedRunner, NamesWithQuotesBlanksAndDollarsArriveUnchanged) {
    QSP_SKIP_WITHOUT_STANDIN();
    // A root name with quote characters, blanks, a dollar sign and backticks checks that paths
    // reach the worker unchanged; target follows root because the checks use both.
    root = work / "it's \xE2\x80\x98our\xE2\x80\x99 $HOME `x` folder";
    target = root / "Glow.ofx.bundle";
    install();
    EXPECT_EQ(tree(target), tree(staged));
}

// Each step of the install worker made to fail over an installed bundle: the
// old bundle is back, unchanged, and no backup is left.
TEST_F(ElevatedRunner, AFailedStepLeavesTheOldBundleAndNoBackup) {
    QSP_SKIP_WITHOUT_STANDIN();
    // Each step rebuilds root and the old bundle, so what an earlier iteration left cannot mask
    // this one.
    for (const char* step : {"create-folder", "move-aside", "copy"}) {
        SCOPED_TRACE(step);
        fs::remove_all(root);
        make_bundle(target, "1.0");
        const auto before = tree(target);
        // A fresh shell and reporter per step, so phases() counts only this step's events.
        shell = std::make_shared<HeadlessShell>();
        reporter = new_progress_reporter(shell, "glow");
        env.set(TEST_WORKER_FAIL_ENV, step);
        EXPECT_EQ(chain_of([&] { install(); }),
                  std::string("The plugin could not be installed: Simulated failure at step ") + step);
        EXPECT_EQ(tree(target), before);
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_EQ(phases(), std::vector<std::string>{"installing"}) << "the worker had started";
        EXPECT_TRUE(elevation_folders().empty());
    }
}

// Real failures (no hook): the command's own message reaches the chain.
TEST_F(ElevatedRunner, RealStepFailuresCarryTheSystemMessage) {
    QSP_SKIP_WITHOUT_STANDIN();
    // A plain file where a parent folder must be makes creating the install folder fail for real.
    write_file(work / "not-a-folder", "file");
    const std::string chain =
        chain_of([&] { run_elevated_install(staged, work / "not-a-folder" / "Plugins", "Glow.ofx.bundle", nullptr); });
    EXPECT_EQ(chain.rfind("The plugin could not be installed: ", 0), 0u) << chain;
    // The path appearing in the text shows the command's own message was carried, not a generic
    // one.
    EXPECT_NE(chain.find("not-a-folder"), std::string::npos) << chain;

    make_bundle(target, "1.0");
    const auto before = tree(target);
    const std::string copy_chain =
        chain_of([&] { run_elevated_install(work / "missing.ofx.bundle", root, "Glow.ofx.bundle", nullptr); });
    EXPECT_EQ(copy_chain.rfind("The plugin could not be installed: ", 0), 0u) << copy_chain;
    EXPECT_NE(copy_chain.find("missing.ofx.bundle"), std::string::npos) << copy_chain;
    EXPECT_EQ(tree(target), before);
    EXPECT_FALSE(fs::exists(backup));
}

TEST_F(ElevatedRunner, AFailedCopyWithoutEarlierBundleLeavesNoPartialBundle) {
    QSP_SKIP_WITHOUT_STANDIN();
    env.set(TEST_WORKER_FAIL_ENV, "copy");
    EXPECT_EQ(chain_of([&] { install(); }), "The plugin could not be installed: Simulated failure at step copy");
    // With no earlier bundle there is nothing to put back, so a failed copy must leave no target
    // at all.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_TRUE(fs::exists(root)) << "the install folder itself was made";
}

TEST_F(ElevatedRunner, AStaleBackupThatCannotBeClearedLeavesTheInstalledBundleUntouched) {
    QSP_SKIP_WITHOUT_STANDIN();
    make_bundle(target, "1.0");
    // A stale backup from an earlier run sits beside the installed bundle.
    make_bundle(backup, "0.9");
    const auto installed = tree(target);
    const auto stale = tree(backup);
    // Failing the step that clears the stale backup must stop the install before the installed
    // bundle is touched.
    env.set(TEST_WORKER_FAIL_ENV, "clear-backup");
    EXPECT_EQ(chain_of([&] { install(); }),
              "The plugin could not be installed: Simulated failure at step clear-backup");
    EXPECT_EQ(tree(target), installed) << "the stale backup must not replace the installed bundle";
    EXPECT_EQ(tree(backup), stale);

    // The next install clears the stale backup and succeeds.
    env.set(TEST_WORKER_FAIL_ENV, nullptr);
    // Without the failure the same stale backup no longer blocks the install.
    install();
    EXPECT_EQ(tree(target), tree(staged));
    EXPECT_FALSE(fs::exists(backup));
}

TEST_F(ElevatedRunner, ABackupThatCannotBeRemovedAfterTheCopyIsNoFailure) {
    QSP_SKIP_WITHOUT_STANDIN();
    make_bundle(target, "1.0");
    // Failing only the removal of the backup after the copy still counts as a successful install,
    // and the backup stays.
    env.set(TEST_WORKER_FAIL_ENV, "remove-backup");
    install();
    EXPECT_EQ(tree(target), tree(staged));
    EXPECT_TRUE(fs::exists(backup)) << "left for the next install";
    env.set(TEST_WORKER_FAIL_ENV, nullptr);
    // Restaging as 3.0 makes the second install's result tell apart from the first.
    make_bundle(staged, "3.0");
    install();
    EXPECT_EQ(tree(target), tree(staged));
    EXPECT_FALSE(fs::exists(backup));
}

TEST_F(ElevatedRunner, ADeclinedPromptChangesNothingAndReportsNoPhase) {
    QSP_SKIP_WITHOUT_STANDIN();
    make_bundle(target, "1.0");
    const auto before = tree(target);
    env.set(TEST_ELEVATION_ENV, "cancel");
    EXPECT_EQ(chain_of([&] { install(); }),
              "The plugin could not be installed: The administrator prompt was cancelled");
    EXPECT_EQ(chain_of([&] { remove(); }), "The plugin could not be removed: The administrator prompt was cancelled");
    EXPECT_EQ(tree(target), before);
    // A cancelled prompt sends no phase because no worker ever ran.
    EXPECT_TRUE(phases().empty());
    EXPECT_TRUE(elevation_folders().empty());
}

TEST_F(ElevatedRunner, AFailingPromptGivesItsMessage) {
    QSP_SKIP_WITHOUT_STANDIN();
    // A fail: setting makes the prompt fail with the text after the colon; that text is trimmed,
    // blank text falls back to the generic message, and the exact cancel words count as a cancel.
    struct Case {
        const char* setting;
        const char* message;
    } cases[] = {
        {"fail:  The service is not available \t", "The service is not available"},
        // The cancel words anywhere in the text, exactly as written, are a cancel.
        {"fail:Elevation: The administrator prompt was cancelled by policy", "The administrator prompt was cancelled"},
        // Other capitalisation is not.
        {"fail:the administrator prompt was cancelled", "the administrator prompt was cancelled"},
        {"fail:   ", "The privileged command failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        env.set(TEST_ELEVATION_ENV, c.setting);
        EXPECT_EQ(chain_of([&] { install(); }), std::string("The plugin could not be installed: ") + c.message);
    }
    // No case got past the prompt, so nothing was installed and no phase was sent.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(phases().empty());
}

TEST_F(ElevatedRunner, RemoveTakesTheBundleAwayAndToleratesAMissingOne) {
    QSP_SKIP_WITHOUT_STANDIN();
    make_bundle(target, "1.0");
    // A neighbouring bundle in the same root must survive the removal.
    write_file(root / "Other.ofx.bundle" / "keep", "k");
    remove();
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::exists(root / "Other.ofx.bundle" / "keep"));
    EXPECT_EQ(phases(), std::vector<std::string>{"removing"});
    remove();  // nothing there any more: still a success
    EXPECT_TRUE(elevation_folders().empty());
}

TEST_F(ElevatedRunner, AFailedRemovalGivesThePrivilegedCommandFailed) {
    QSP_SKIP_WITHOUT_STANDIN();
    make_bundle(target, "1.0");
    env.set(TEST_WORKER_FAIL_ENV, "remove");
    // Unlike the install steps, a failing removal step gives the generic message, not the step
    // name.
    EXPECT_EQ(chain_of([&] { remove(); }), "The plugin could not be removed: The privileged command failed");
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(phases(), std::vector<std::string>{"removing"});
}

TEST_F(ElevatedRunner, UnsafeLocationsAreRefusedBeforeAnyElevation) {
    // An absolute path of the other system's kind.
    const std::string foreign_absolute =
        native_path_rules() == PathRules::Windows ? "/usr/lib/ofx" : "C:\\Program Files\\Common Files\\OFX\\Plugins";
    // Install paths that are relative, empty or absolute only on the other system, and bundle
    // names that are empty, dot entries, climbing out with either separator, drive-prefixed or
    // holding a NUL are all refused; the explicit length 16 keeps that NUL in the last name.
    struct Case {
        std::string install_path;
        std::string bundle;
    } cases[] = {
        {"relative/Plugins", "Glow.ofx.bundle"},
        {"", "Glow.ofx.bundle"},
        {foreign_absolute, "Glow.ofx.bundle"},  // not absolute here
        {root.string(), ""},
        {root.string(), "."},
        {root.string(), ".."},
        {root.string(), "../Glow.ofx.bundle"},
        {root.string(), "..\\Glow.ofx.bundle"},
        {root.string(), "C:Glow.ofx.bundle"},
        {root.string(), std::string("Glow\0.ofx.bundle", 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.install_path + " | " + c.bundle);
        EXPECT_THROW(check_install_location(c.install_path, c.bundle), Error);
        const std::string chain = chain_of([&] { run_elevated_remove(c.install_path, c.bundle, reporter.get()); });
        // Removal wraps the same refusal, whose own text starts with "The package's ".
        EXPECT_EQ(chain.rfind("The plugin could not be removed: The package's ", 0), 0u) << chain;
    }
    EXPECT_NO_THROW(check_install_location(root.string(), "Glow.ofx.bundle"));
    // The root of the file system itself is an accepted install folder.
    EXPECT_NO_THROW(check_install_location(root.root_path().string(), "Glow.ofx.bundle"));
    EXPECT_TRUE(phases().empty());
    EXPECT_TRUE(elevation_folders().empty()) << "no elevation folder was even made";
}

// Custom workers run through the real launcher show how the runner reads
// exit codes and the error file.
TEST_F(ElevatedRunner, ExitCodeZeroIsSuccessWhateverTheWorkerLeft) {
    QSP_SKIP_WITHOUT_STANDIN();
    // The worker touches the marker passed as its first argument, then leaves error text and
    // standard-error noise and exits 0; the run still returns true.
    const std::string worker = "marker=$1\n: >\"$marker\"\nprintf 'oops' >\"$marker.error\"\necho noise >&2\nexit 0\n";
    EXPECT_TRUE(run_elevated_worker(worker, {}, ProgressPhase::Installing, reporter.get()));
    EXPECT_EQ(phases(), std::vector<std::string>{"installing"});
}

// A script host that ends well without running the script (wine's
// powershell.exe does so) started no worker: that is no success.
TEST_F(ElevatedRunner, ExitCodeZeroWithoutTheWorkersMarkIsNoStart) {
    QSP_SKIP_WITHOUT_STANDIN();
    // Exiting 0 without touching the marker returns false, sends no phase, and still removes the
    // elevation folder.
    EXPECT_FALSE(run_elevated_worker("exit 0\n", {}, ProgressPhase::Installing, reporter.get()));
    EXPECT_TRUE(phases().empty());
    EXPECT_TRUE(elevation_folders().empty());
}

TEST_F(ElevatedRunner, ErrorFileTextIsTrimmedOfMarkAndLineBreak) {
    QSP_SKIP_WITHOUT_STANDIN();
    struct Case {
        const char* printf_bytes;  // printf format written to the error file
        const char* message;
    } cases[] = {
        {"\\357\\273\\277Access is denied.\\r\\n", "Access is denied."},
        {"\\357\\273\\277\\r\\n", "The privileged command failed"},  // empty: falls back
        {"\\357\\273\\277  spaced\\r\\n", "  spaced"},               // space after the mark stays
        {"text\\357\\273\\277", "text\xEF\xBB\xBF"},                 // a mark at the end stays
        {"\\377\\376bad", "The privileged command failed"},          // not UTF-8: no text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printf_bytes);
        // Each worker touches the marker, writes the case's printf bytes into the marker's .error
        // file and exits 7, so the message comes from that file.
        const std::string worker =
            std::string("marker=$1\n: >\"$marker\"\nprintf '") + c.printf_bytes + "' >\"$marker.error\"\nexit 7\n";
        EXPECT_EQ(chain_of([&] { run_elevated_worker(worker, {}, ProgressPhase::Installing, nullptr); }), c.message);
    }
}

TEST_F(ElevatedRunner, AWorkerThatNeverStartsReportsNoPhase) {
    QSP_SKIP_WITHOUT_STANDIN();
    // Failing without touching the marker gives the generic message and no phase, since the worker
    // never started.
    EXPECT_EQ(chain_of([&] { run_elevated_worker("exit 2\n", {}, ProgressPhase::Removing, reporter.get()); }),
              "The privileged command failed");
    EXPECT_TRUE(phases().empty());
}

TEST_F(ElevatedRunner, TheWorkerGetsItsArgumentsAndTheMarkerInOrder) {
    QSP_SKIP_WITHOUT_STANDIN();
    const fs::path out = work / "args.txt";
    // The worker writes each argument it gets on its own line into args.txt.
    const std::string worker = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >'" + out.string() + "'\n";
    run_elevated_worker(worker, {"one", "two words", "", "it's"}, ProgressPhase::Installing, nullptr);
    const std::string text = read_file(out);
    // The last line is the marker path added after the given arguments; starting rfind at size - 2
    // skips the final newline, so the prefix kept holds the given arguments, with the empty one
    // and the apostrophe intact.
    EXPECT_EQ(text.substr(0, text.rfind('\n', text.size() - 2) + 1), "one\ntwo words\n\nit's\n");
    // The marker lies in a .tmp elevation folder and is named started.
    EXPECT_NE(text.find("/.tmp"), std::string::npos);
    EXPECT_NE(text.find("/started\n"), std::string::npos);
}

// The phase change at the marker waits for the pace like any other.
class TimedShell : public Shell {
public:
    // Each payload is kept with the time it arrived, so the test can measure the pacing.
    void emit(std::string_view, std::string payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::move(payload), std::chrono::steady_clock::now());
    }
    void apply_window_theme(Theme) override {}
    void open_url(const std::string&) override {}
    // exit_process must not return, so this shell aborts.
    [[noreturn]] void exit_process(int) override { std::abort(); }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> events;
};

TEST_F(ElevatedRunner, TheInstallingPhaseIsPaced) {
    QSP_SKIP_WITHOUT_STANDIN();
    env.set("QSP_PROGRESS_PACE_MS", "300");
    auto timed = std::make_shared<TimedShell>();
    auto paced = new_progress_reporter(timed, "glow");
    const auto before = std::chrono::steady_clock::now();
    // Sending the waiting phase first means the installing phase must wait a full pace after it.
    report_progress(*paced, ProgressPhase::WaitingForAdmin);
    run_elevated_install(staged, root, "Glow.ofx.bundle", paced.get());
    // The lock is held while the events are read.
    std::lock_guard lock(timed->mutex);
    ASSERT_EQ(timed->events.size(), 2u);
    EXPECT_NE(timed->events[1].first.find("\"installing\""), std::string::npos);
    // The second event's delay from before shows that the installing phase, sent at the marker,
    // waited the 300 ms pace.
    EXPECT_GE(timed->events[1].second - before, std::chrono::milliseconds(300));
    EXPECT_TRUE(fs::exists(target));
}

TEST(ElevatedRunnerText, PrivilegedFailureErrorTrimsUnicodeSpace) {
    EXPECT_EQ(privileged_failure_error("").full(), "The privileged command failed");
    // ASCII and Unicode blanks are trimmed from both ends, and text that is only blanks falls back
    // to the generic message.
    EXPECT_EQ(privileged_failure_error(" \t\r\n\xC2\xA0\xE3\x80\x80").full(), "The privileged command failed");
    EXPECT_EQ(privileged_failure_error("\r\n Access denied \xE2\x80\x83").full(), "Access denied");
}

// The decision at the launcher's end, on every system: exit code 0 is
// success whatever was left; the cancel text (exact, anywhere) comes before
// the error file, which comes before the standard-error text.
TEST(ElevatedRunnerText, RunErrorFromExitCodeStandardErrorAndErrorFile) {
    const fs::path dir = make_temp_dir("run-error");
    const fs::path with_text = dir / "with-text.error";
    write_file(with_text,
               "\xEF\xBB\xBF"
               "Access is denied.\r\n");
    const fs::path empty = dir / "empty.error";
    write_file(empty, "\xEF\xBB\xBF\r\n");
    const fs::path missing = dir / "missing.error";
    // The cases trace the order: exit 0 succeeds even with cancel text; the exact cancel words
    // inside noise beat the error file; lower-case words do not, so the file's text wins; a file
    // with only the mark and a line break gives way to trimmed standard error; a missing file, or
    // a folder, with blank standard error gives the generic message.
    struct Case {
        int exit_code;
        const char* err;
        fs::path error_file;
        const char* expected;  // nullptr: success
    } cases[] = {
        {0, "The administrator prompt was cancelled", with_text, nullptr},
        {1, "x The administrator prompt was cancelled y", with_text, "The administrator prompt was cancelled"},
        {1, "the administrator prompt was cancelled", with_text, "Access is denied."},
        {1, " noise \n", empty, "noise"},
        {2, "", missing, "The privileged command failed"},
        {1, "\r\n", dir, "The privileged command failed"},  // a folder reads as no file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const std::optional<Error> failure = elevated_run_error(c.exit_code, c.err, c.error_file);
        if (c.expected == nullptr) {
            // The streamed failure->full() is only evaluated when the expectation fails, that is
            // when failure holds a value.
            EXPECT_FALSE(failure.has_value()) << failure->full();
        } else {
            // ASSERT ends the test before an empty failure could be dereferenced.
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->full(), c.expected);
        }
    }
}

TEST(ElevatedRunnerText, ErrorFileMessage) {
    EXPECT_EQ(error_file_message("\xEF\xBB\xBFmsg\r\n"), "msg");
    // A repeated leading mark is stripped too, blanks after the mark are kept, and text that is
    // not UTF-8 gives no message.
    EXPECT_EQ(error_file_message("\xEF\xBB\xBF\xEF\xBB\xBFmsg"), "msg");
    EXPECT_EQ(error_file_message("\xEF\xBB\xBF\r\n"), std::nullopt);
    EXPECT_EQ(error_file_message(""), std::nullopt);
    EXPECT_EQ(error_file_message("\xEF\xBB\xBF \tx"), " \tx");
    EXPECT_EQ(error_file_message("\xFFx"), std::nullopt);
}

}  // namespace
}  // namespace qsp
