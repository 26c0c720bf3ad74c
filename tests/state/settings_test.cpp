/*
 * Exercises load_settings, save_settings and update_settings against settings.json in a fresh data
 * folder for each test. Loading gives defaults when the file is missing or its text does not
 * parse, and throws only when the file cannot be read or is not valid UTF-8. Saving writes one
 * fixed pretty form, and updating loads, applies a change and saves. The concurrent test requires
 * those steps to be serialized across threads. Errors are compared as whole strings built from a
 * context phrase, the path and the system cause.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "support/env_guard.hpp"
#include "state/settings.hpp"
#include "support/errors.hpp"
#include "support/fresh_data_dir.hpp"
#include "support/sandbox.hpp"
#include "support/test_env.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using test::data_dir_path;
using test::read_file;
using test::write_file;

class SettingsFile : public test::FreshDataDir {
protected:
    // The file sits directly in the data folder, which starts out absent, as the first test
    // checks.
    fs::path file() const { return data_dir_path() / "settings.json"; }
};

// Returns the text of the error f throws, or "(no error)" when f returns normally, so a missing
// failure shows up as a mismatch.
std::string error_text(const std::function<void()>& f) { return test::error_of(f, "(no error)"); }

TEST_F(SettingsFile, NoFileGivesDefaultsAndCreatesNothing) {
    EXPECT_EQ(load_settings(), Settings{});
    // Loading alone must not create the data folder.
    EXPECT_FALSE(fs::exists(data_dir_path()));
}

TEST_F(SettingsFile, ContentThatDoesNotParseGivesDefaultsSilently) {
    // Each content either fails JSON syntax or breaks a member rule: wrong case, unknown variant,
    // wrong type or a duplicate. All of these count as unparseable, unlike invalid UTF-8, which
    // throws.
    const char* contents[] = {
        "",
        " \n\t ",
        "\xEF\xBB\xBF{\"theme\": \"dark\"}",
        "null",
        "{\"theme\": \"dark\"} x",
        "{\"channel\": \"Beta\", \"developerMode\": true}",
        "{\"channel\": \"nightly\", \"developerMode\": true}",
        "{\"developerMode\": 1, \"catalogUrl\": \"C:\\\\cat\"}",
        "{\"theme\": \"dark\", \"theme\": \"light\"}",
        "[1, 2]",
    };
    for (const char* content : contents) {
        write_file(file(), content);
        testing::internal::CaptureStderr();
        EXPECT_EQ(load_settings(), Settings{}) << content;
        // Bad content produces no message on standard error.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << content;
        EXPECT_EQ(read_file(file()), content);  // the file is left alone
    }
}

TEST_F(SettingsFile, ReadsMembersAndSkipsOthers) {
    write_file(file(), "{\"theme\": \"dark\"}");
    Settings expected;
    expected.theme = Theme::Dark;
    EXPECT_EQ(load_settings(), expected);

    write_file(file(),
               "{\"other\": [1, {\"x\": null}], \"catalogUrl\": \"\", \"developerMode\": true, "
               "\"channel\": \"beta\"}");
    Settings s = load_settings();
    EXPECT_EQ(s.catalogUrl, std::string(""));
    EXPECT_EQ(s.channel, Channel::Beta);
    EXPECT_TRUE(s.developerMode);

    // Other members are gone after the next save; an empty address stays empty.
    save_settings(s);
    // Only the four known members are written, and theme is "system" because the loaded text never
    // set it.
    EXPECT_EQ(read_file(file()),
              "{\n  \"catalogUrl\": \"\",\n  \"channel\": \"beta\",\n  \"theme\": \"system\",\n"
              "  \"developerMode\": true\n}");
}

TEST_F(SettingsFile, SaveWritesTheExactPrettyText) {
    save_settings(Settings{});
    EXPECT_EQ(read_file(file()),
              "{\n  \"catalogUrl\": null,\n  \"channel\": \"stable\",\n  \"theme\": \"system\",\n"
              "  \"developerMode\": false\n}");

    Settings s;
    s.catalogUrl = "C:\\catalog\\index.json";
    s.theme = Theme::Light;
    save_settings(s);
    EXPECT_EQ(read_file(file()),
              "{\n  \"catalogUrl\": \"C:\\\\catalog\\\\index.json\",\n  \"channel\": \"stable\",\n"
              "  \"theme\": \"light\",\n  \"developerMode\": false\n}");
    EXPECT_EQ(load_settings(), s);
}

TEST_F(SettingsFile, UnreadableFileFailsNamingIt) {
    const std::string path = file().string();
    // Making settings.json a folder turns the read into a system error, which is wrapped with the
    // path.
    fs::create_directories(file());
    EXPECT_EQ(error_text([] { load_settings(); }),
              "Failed to read settings from " + path + ": " + test::os_errors().folder_as_file);
    fs::remove(file());
    // Invalid UTF-8 counts as a read failure rather than a parse failure, so it throws instead of
    // giving defaults.
    write_file(file(), "{\"catalogUrl\": \"\xFF\"}");
    EXPECT_EQ(error_text([] { load_settings(); }),
              "Failed to read settings from " + path + ": stream did not contain valid UTF-8");
}

TEST_F(SettingsFile, SaveFailuresNameTheFolderOrTheFile) {
    // A regular file where the data folder must be: the folder cannot be made.
    write_file(data_dir_path(), "not a folder");
    const std::string folder_error = error_text([] { save_settings(Settings{}); });
    // rfind at position 0 checks only the prefix, because the system text after it varies. The
    // stray file must survive unchanged.
    EXPECT_EQ(folder_error.rfind("Failed to create " + data_dir_path().string() + ": ", 0), 0u) << folder_error;
    EXPECT_NE(folder_error.find("(os error "), std::string::npos);
    EXPECT_EQ(read_file(data_dir_path()), "not a folder");

    // The folder exists but settings.json is a folder: the file cannot be written.
    fs::remove(data_dir_path());
    fs::create_directories(file());
    // The write error names the file, not the folder.
    EXPECT_EQ(error_text([] { save_settings(Settings{}); }),
              "Failed to write settings to " + file().string() + ": " + test::os_errors().folder_as_file);
}

TEST_F(SettingsFile, NoDataFolderFailsBothWays) {
    test::EnvGuard env;
    // With the data-home variable cleared, all three entry points fail with the same message.
    env.clear_data_home();
    EXPECT_EQ(error_text([] { load_settings(); }), "Could not determine the local data directory");
    EXPECT_EQ(error_text([] { save_settings(Settings{}); }), "Could not determine the local data directory");
    EXPECT_EQ(error_text([] { update_settings([](Settings&) {}); }), "Could not determine the local data directory");
}

TEST_F(SettingsFile, UpdateChangesOneMemberAndKeepsTheRest) {
    Settings stored;
    stored.catalogUrl = "https://example.test/index.json";
    stored.developerMode = true;
    save_settings(stored);
    // update_settings returns what it saved, so that value must equal both the expected settings
    // and a fresh load.
    const Settings saved = update_settings([](Settings& s) { s.theme = Theme::Dark; });
    stored.theme = Theme::Dark;
    EXPECT_EQ(saved, stored);
    EXPECT_EQ(load_settings(), stored);

    // Content that does not parse: the change lands on the defaults.
    write_file(file(), "{\"theme\": \"Dark\"}");
    update_settings([](Settings& s) { s.channel = Channel::Beta; });
    Settings expected;
    expected.channel = Channel::Beta;
    EXPECT_EQ(load_settings(), expected);
}

TEST_F(SettingsFile, FailedLoadLeavesTheFileUntouched) {
    write_file(file(), "{\"theme\": \"\xFF\"}");
    bool called = false;
    // A load error stops the update before the callback runs and before anything is written.
    EXPECT_NE(error_text([&] { update_settings([&](Settings&) { called = true; }); }), "(no error)");
    EXPECT_FALSE(called);
    EXPECT_EQ(read_file(file()), "{\"theme\": \"\xFF\"}");
}

// Every change made at the same time lands: the catalog address is used as
// a counter that each change reads and increments.
TEST_F(SettingsFile, ConcurrentUpdatesLoseNothing) {
    // Four threads of 25 updates each must leave the counter at 100. Two threads reading the same
    // value would lose an increment and leave it lower.
    constexpr int THREADS = 4, EACH = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < EACH; ++i)
                update_settings([](Settings& s) {
                    // The first update finds catalogUrl unset and starts from zero.
                    const int n = s.catalogUrl ? std::stoi(*s.catalogUrl) : 0;
                    s.catalogUrl = std::to_string(n + 1);
                });
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(load_settings().catalogUrl, std::to_string(THREADS * EACH));
}

}  // namespace
}  // namespace qsp
