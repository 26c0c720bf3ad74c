/*
 * Tests the state-file primitives: reading a file as UTF-8, checking that an entry exists, writing
 * a whole file, creating nested folders, wrapping errors with a phrase and a target, and
 * formatting UTC times. The write tests check that no temporary entry is left behind, that old
 * content survives a failure, that links and file modes survive, and that a concurrent reader sees
 * only whole versions. Expected system messages come from test::os_errors, so the checks hold on
 * each platform.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "state/error_context.hpp"
#include "state/state_file.hpp"
#include "state/time.hpp"
#include "support/errors.hpp"
#include "support/sandbox.hpp"
#include "support/test_env.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using test::make_temp_dir;
using test::read_file;
using test::write_file;

// Returns the thrown error's text, or "(no error)" when the call succeeds.
std::string error_text(const std::function<void()>& f) { return test::error_of(f, "(no error)"); }

TEST(StateFileRead, ReadsUtf8AndRefusesFoldersAndOtherBytes) {
    const fs::path dir = make_temp_dir("read");
    write_file(dir / "ok.json", "{\"a\": \"\xC3\xA9\"}");
    // Valid UTF-8 content is returned byte for byte.
    EXPECT_EQ(read_utf8_file(dir / "ok.json"), "{\"a\": \"\xC3\xA9\"}");

    write_file(dir / "latin1.json", "{\"a\": \"\xE9\"}");
    // A lone 0xE9 byte with no continuation bytes is not valid UTF-8, so the read fails instead of
    // converting.
    EXPECT_EQ(error_text([&] { read_utf8_file(dir / "latin1.json"); }), "stream did not contain valid UTF-8");

    fs::create_directories(dir / "folder.json");
    // A folder or a missing file gives the bare system message, with no path prefix; the context
    // wrappers add that.
    EXPECT_EQ(error_text([&] { read_utf8_file(dir / "folder.json"); }), test::os_errors().folder_as_file);
    EXPECT_EQ(error_text([&] { read_utf8_file(dir / "missing.json"); }), test::os_errors().missing_file);
}

// The check is true for any existing entry, folders included, and false when the entry or its
// parent is missing.
TEST(StateFileRead, MetadataCheck) {
    const fs::path dir = make_temp_dir("meta");
    write_file(dir / "f", "");
    fs::create_directories(dir / "d");
    EXPECT_TRUE(state_file_metadata_ok(dir / "f"));
    EXPECT_TRUE(state_file_metadata_ok(dir / "d"));
    EXPECT_FALSE(state_file_metadata_ok(dir / "missing"));
    EXPECT_FALSE(state_file_metadata_ok(dir / "missing" / "f"));
}

TEST(StateFileRead, MetadataCheckRefusesADanglingLink) {
    if (test::ON_WINDOWS) GTEST_SKIP() << "the Windows build of std::filesystem makes no symbolic links";
    const fs::path dir = make_temp_dir("meta-link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // A link whose target is missing counts as absent, so the check looks through links.
    EXPECT_FALSE(state_file_metadata_ok(dir / "dangling"));
}

TEST(StateFileWrite, WritesExactBytesAndLeavesNoTemporaryFile) {
    const fs::path dir = make_temp_dir("write");
    const fs::path file = dir / "settings.json";
    write_state_file(file, "{\n  \"a\": 1\n}");
    EXPECT_EQ(read_file(file), "{\n  \"a\": 1\n}");
    write_state_file(file, "{}");  // shorter content replaces the whole file
    EXPECT_EQ(read_file(file), "{}");
    // Empty content leaves an empty file rather than removing it.
    write_state_file(file, "");
    EXPECT_EQ(read_file(file), "");

    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    // After three writes, only settings.json remains in the folder.
    EXPECT_EQ(entries, 1);
}

TEST(StateFileWrite, KeepsPermissionsAndWritesThroughLinks) {
    if (test::ON_WINDOWS) GTEST_SKIP() << "POSIX file modes and symbolic links";
    const fs::path dir = make_temp_dir("links");
    const fs::path real = dir / "real.json";
    write_file(real, "old");
    const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write;
    fs::permissions(real, mode, fs::perm_options::replace);
    fs::create_symlink(real, dir / "link.json");

    // Writing through the link keeps the link in place and updates its target with its owner-only
    // mode intact. Replacing the link itself would fail both checks.
    write_state_file(dir / "link.json", "new");
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(read_file(real), "new");
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::mask, mode);
}

TEST(StateFileWrite, FailureLeavesTheOldContentAndNoTemporaryFile) {
    const fs::path dir = make_temp_dir("fail");
    fs::create_directories(dir / "target.json");  // a folder where the file should be
    write_file(dir / "target.json" / "inside", "keep");
    // The folder, its content and the directory listing are all unchanged after the failed write.
    EXPECT_EQ(error_text([&] { write_state_file(dir / "target.json", "x"); }), test::os_errors().folder_as_file);
    EXPECT_EQ(read_file(dir / "target.json" / "inside"), "keep");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1);

    // write_state_file does not create a missing parent folder.
    EXPECT_EQ(error_text([&] { write_state_file(dir / "no-folder" / "f.json", "x"); }),
              test::os_errors().missing_folder);
}

// A reader running next to a writer only ever sees one whole version.
TEST(StateFileWrite, ReadersNeverSeeATornFile) {
    if (test::ON_WINDOWS)
        GTEST_SKIP() << "a file that a reader holds open cannot be replaced on Windows without POSIX rename semantics "
                        "(which Wine lacks): the writer gives up after its retries";
    const fs::path file = make_temp_dir("torn") / "install-state.json";
    // The two versions differ greatly in size (200000 and 100 bytes), so a partly written file
    // would match neither.
    const std::string a(200000, 'a');
    const std::string b(100, 'b');
    write_state_file(file, a);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            const std::string seen = read_utf8_file(file);
            if (seen != a && seen != b) ++torn;
        }
    });
    // Writes alternate b, a, b and so on, because i = 0 gives b, while the reader loops.
    for (int i = 0; i < 100; ++i) write_state_file(file, i % 2 ? a : b);
    done = true;
    reader.join();
    // torn counts every read that matched neither whole version.
    EXPECT_EQ(torn.load(), 0);
}

TEST(StateFileFolder, CreatesParentsAndReportsTheSystemError) {
    const fs::path dir = make_temp_dir("mk");
    create_folder_all(dir / "a" / "b" / "c");
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    create_folder_all(dir / "a" / "b" / "c");  // an existing folder is fine

    write_file(dir / "plain", "x");
    // Creating a folder below a regular file fails with the system error for that case.
    const std::string text = error_text([&] { create_folder_all(dir / "plain" / "sub"); });
    EXPECT_EQ(text, test::os_errors().folder_below_file);
}

TEST(ContextMessages, WrapOnlyOnFailureAndKeepTheCause) {
    const fs::path file = "/data/Quelm Sadrin Plugins/settings.json";
    // On success the wrapper returns the callable's value unchanged.
    EXPECT_EQ(context_read_settings_failed([] { return 5; }, file), 5);

    // Error::os(2) produces the cause text below. Each wrapper puts its phrase and target, then ":
    // ", in front of that cause.
    auto failing = [] { throw Error::os(2); };
    const std::string cause = "No such file or directory (os error 2)";
    const std::pair<std::string, std::string> cases[] = {
        {error_text([&] { context_read_settings_failed(failing, file); }),
         "Failed to read settings from /data/Quelm Sadrin Plugins/settings.json"},
        {error_text([&] { context_write_settings_failed(failing, file); }),
         "Failed to write settings to /data/Quelm Sadrin Plugins/settings.json"},
        {error_text([&] { context_read_install_state_failed(failing, fs::path("/d/install-state.json")); }),
         "Failed to read install state from /d/install-state.json"},
        {error_text([&] { context_write_install_state_failed(failing, fs::path("/d/install-state.json")); }),
         "Failed to write install state to /d/install-state.json"},
        {error_text([&] { context_write_activity_log_failed(failing, fs::path("/d/activity-log.json")); }),
         "Failed to write the activity log to /d/activity-log.json"},
        {error_text([&] { context_create_failed(failing, fs::path("/d")); }), "Failed to create /d"},
        {error_text([&] { context_read_failed(failing, fs::path("/pkg/a.zip")); }), "Failed to read /pkg/a.zip"},
        {error_text([&] { context_read_failed(failing, std::string("file:///c/index.json")); }),
         "Failed to read file:///c/index.json"},
        {error_text([&] { context_read_failed(failing, "file:///c/index.json"); }),
         "Failed to read file:///c/index.json"},
        {error_text([&] { context_parse_json_failed(failing, "https://h/index.json"); }),
         "Failed to parse JSON from https://h/index.json"},
        {error_text([&] { context_write_failed(failing, fs::path("/s/x.dll")); }), "Failed to write /s/x.dll"},
        {error_text([&] { context_load_manifest_failed(failing, "1.2.0", "https://h/m.json"); }),
         "Failed to load the manifest for 1.2.0 from https://h/m.json"},
        {error_text([&] { context_download_failed(failing, "https://h/a.zip"); }),
         "Download failed for https://h/a.zip"},
    };
    for (const auto& [got, message] : cases) EXPECT_EQ(got, message + ": " + cause);

    // A path the system cannot show as text is shown with U+FFFD; the chain
    // is never shortened.
    const fs::path odd = test::undisplayable_path("/x");
    // Nested wrappers each add their own prefix, so both prefixes appear before the cause. The
    // undisplayable part of the path is shown as the replacement character.
    EXPECT_EQ(error_text([&] { context_read_failed([&] { context_read_failed(failing, odd); }, odd); }),
              "Failed to read /x\xEF\xBF\xBD: Failed to read /x\xEF\xBF\xBD: " + cause);
}

// Fraction digits appear in groups of three, zero-padded: none for whole seconds, three for
// milliseconds, six for microseconds and nine otherwise. For example, 120ms gives .120 and
// 123400ns gives .000123400.
TEST(Rfc3339, FractionDigitsAsNeeded) {
    using namespace std::chrono;
    const sys_days day = 2026y / 3 / 4;
    // The base time is held in nanoseconds so each fraction is added exactly before duration_cast
    // converts it to the clock's own tick.
    const auto base = time_point_cast<nanoseconds>(sys_time<seconds>(day + 5h + 6min + 7s));
    const std::pair<nanoseconds, const char*> cases[] = {
        {0ns, "2026-03-04T05:06:07+00:00"},
        {120ms, "2026-03-04T05:06:07.120+00:00"},
        {1us, "2026-03-04T05:06:07.000001+00:00"},
        {123400ns, "2026-03-04T05:06:07.000123400+00:00"},
        {999999999ns, "2026-03-04T05:06:07.999999999+00:00"},
        {100ns, "2026-03-04T05:06:07.000000100+00:00"},
    };
    for (const auto& [frac, text] : cases)
        EXPECT_EQ(format_rfc3339_utc(
                      system_clock::time_point(duration_cast<system_clock::duration>(base.time_since_epoch() + frac))),
                  text);
    // The zero time_point is the epoch and prints with no fraction.
    EXPECT_EQ(format_rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
    // A time built from whole seconds prints with no fraction.
    EXPECT_EQ(format_rfc3339_utc(sys_days(1999y / 12 / 31) + 23h + 59min + 59s), "1999-12-31T23:59:59+00:00");
}

}  // namespace
}  // namespace qsp
