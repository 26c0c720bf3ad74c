#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "activity/activity_log.hpp"
#include "base/error.hpp"
#include "support/env_guard.hpp"
#include "state/json.hpp"
#include "support/fresh_data_dir.hpp"
#include "support/sandbox.hpp"
#include "support/test_env.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using test::data_dir_path;
using test::read_file;
using test::write_file;

// "YYYY-MM-DDTHH:MM:SS", an optional fraction of 3, 6 or 9 digits, "+00:00".
bool is_rfc3339_utc(const std::string& t) {
    const std::string shape = "dddd-dd-ddTdd:dd:dd";
    if (t.size() < shape.size() + 6 || t.substr(t.size() - 6) != "+00:00") return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
    const std::string frac = t.substr(shape.size(), t.size() - 6 - shape.size());
    if (frac.empty()) return true;
    if (frac[0] != '.' || (frac.size() != 4 && frac.size() != 7 && frac.size() != 10)) return false;
    for (std::size_t i = 1; i < frac.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(frac[i]))) return false;
    return true;
}

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// ---- sanitizer -----------------------------------------------------------------

TEST(SanitizeActivityDetails, CleansWebAddresses) {
    const std::pair<std::string, std::string> cases[] = {
        // A query followed directly by ": " (the end of one message in a chain):
        // the address runs to the blank, so the colon goes with the query.
        {"Download failed for https://cdn.test/a.zip?sig=abc: error sending request",
         "Download failed for https://cdn.test/a.zip error sending request"},
        {"Failed to read https://cdn.test/a.zip: not found", "Failed to read https://cdn.test/a.zip: not found"},
        {"see (https://h.test/x?y=1) and more", "see (https://h.test/x and more"},
        {"HTTPS://h.test/x?y=1 Http://h.test/x?y", "HTTPS://h.test/x?y=1 Http://h.test/x?y"},
        {"wordhttps://h.test/x?y=1 z", "wordhttps://h.test/x z"},
        {"https://a.test/?1 and http://b.test/c?2", "https://a.test/ and http://b.test/c"},
        {"https://a.test/x?next=https://b.test/y?z=1 end", "https://a.test/x end"},
        {"'https://h.test/x?q'\t\"http://h.test/?q\",<https://h.test?q>",
         "'https://h.test/x'\t\"http://h.test/\",<https://h.test>"},
        {"https://h.test/x#frag", "https://h.test/x#frag"},
        {"https://h.test/\xC3\xA9?q=\xC3\xA9 \xC3\xA9", "https://h.test/\xC3\xA9 \xC3\xA9"},
        {"http://", "http://"},
        {"no address here", "no address here"},
        // User names and passwords written in an address are dropped.
        {"https://user:secret@h.test/x?token=1: failed", "https://h.test/x failed"},
        {"http://user@h.test", "http://h.test"},
        {"https://a:b@c:d@h.test:8443/p", "https://h.test:8443/p"},
        {"https://h.test/path@not-user-info", "https://h.test/path@not-user-info"},
        {"https://h.test#x@y", "https://h.test#x@y"},
        {"https://user:pw@h.test\\x", "https://h.test\\x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_activity_details(in), out) << in;
}

TEST(SanitizeActivityDetails, CutsAt4000Characters) {
    const std::string smile = "\xF0\x9F\x98\x80";  // outside the Basic Multilingual Plane: one character
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::pair<std::string, std::string> cases[] = {
        {std::string(4000, 'a'), std::string(4000, 'a')},
        {std::string(4001, 'a'), std::string(4000, 'a') + ellipsis},
        {repeat(smile, 4000), repeat(smile, 4000)},
        {repeat(smile, 4001), repeat(smile, 4000) + ellipsis},
        {std::string(3999, 'a') + smile + smile, std::string(3999, 'a') + smile + ellipsis},
        {std::string(3999, 'a') + "\xC3\xA9", std::string(3999, 'a') + "\xC3\xA9"},
        // The length counts after the queries are gone.
        {"https://h.test/x?" + std::string(500, 'q') + " " + std::string(3900, 'a'),
         "https://h.test/x " + std::string(3900, 'a')},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_activity_details(in), out) << in.size();
}

// ---- the log file ------------------------------------------------------------------

class ActivityLog : public test::FreshDataDir {
protected:
    static fs::path file() { return data_dir_path() / "activity-log.json"; }

    static void succeed(const std::string& id, const std::string& version = "1.0.0") {
        const ActionResult result{id, "install", version, id + " " + version + " installed."};
        record_plugin_action(id, "install", &result, nullptr);
    }

    static ActivityEntry entry(int n) {
        ActivityEntry e;
        e.at = "2026-01-01T00:00:00+00:00";
        e.pluginId = "p" + std::to_string(n);
        e.action = "install";
        e.version = "1.0." + std::to_string(n);
        e.summary = "done";
        return e;
    }

    static void write_log(int count) {
        ActivityLogFile log;
        for (int i = 0; i < count; ++i) log.entries.push_back(entry(i));
        Json j;
        to_json(j, log);
        write_file(file(), to_pretty_json(j));
    }

    static std::vector<ActivityEntry> file_entries() { return parse_activity_log(read_file(file())).entries; }
};

TEST_F(ActivityLog, RecordsSuccessAndFailure) {
    succeed("com.x.blur", "2.1.0");
    const Error failure("Download failed for https://bob:pw@cdn.test/blur.zip?sig=1",
                        Error("error sending request: tcp connect error"));
    record_plugin_action("com.x.glow", "Update", nullptr, &failure);

    const auto entries = file_entries();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) EXPECT_TRUE(is_rfc3339_utc(e.at)) << e.at;

    EXPECT_EQ(entries[0].pluginId, "com.x.blur");
    EXPECT_EQ(entries[0].outcome, ActivityOutcome::Succeeded);
    EXPECT_EQ(entries[0].version, std::string("2.1.0"));
    EXPECT_EQ(entries[0].summary, "com.x.blur 2.1.0 installed.");
    EXPECT_EQ(entries[0].details, std::nullopt);

    EXPECT_EQ(entries[1].action, "Update");  // the word as received
    EXPECT_EQ(entries[1].outcome, ActivityOutcome::Failed);
    EXPECT_EQ(entries[1].version, std::nullopt);
    EXPECT_EQ(entries[1].summary, "Could not reach the plugin catalog. Check your internet connection.");
    EXPECT_EQ(entries[1].details,
              std::string("Download failed for https://cdn.test/blur.zip error sending request: tcp connect error"));

    // The file is the pretty form with null for absent members.
    const std::string text = read_file(file());
    EXPECT_NE(text.find("\n      \"details\": null\n"), std::string::npos);
    EXPECT_NE(text.find("\n      \"version\": null,\n"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
}

TEST_F(ActivityLog, KeepsTheNewest100) {
    write_log(100);
    succeed("newest");
    auto entries = file_entries();
    ASSERT_EQ(entries.size(), 100u);
    EXPECT_EQ(entries.front().pluginId, "p1");
    EXPECT_EQ(entries.back().pluginId, "newest");

    const auto listed = read_activity_log();
    ASSERT_EQ(listed.size(), 100u);
    EXPECT_EQ(listed.front().pluginId, "newest");
    EXPECT_EQ(listed.back().pluginId, "p1");
}

TEST_F(ActivityLog, A150EntryFileIsListedWholeAndTrimmedOnTheNextAppend) {
    write_log(150);
    const auto listed = read_activity_log();
    ASSERT_EQ(listed.size(), 150u);
    EXPECT_EQ(listed.front().pluginId, "p149");
    EXPECT_EQ(listed.back().pluginId, "p0");

    succeed("new");
    const auto entries = file_entries();
    ASSERT_EQ(entries.size(), 100u);
    EXPECT_EQ(entries.front().pluginId, "p51");
    EXPECT_EQ(entries[98].pluginId, "p149");
    EXPECT_EQ(entries.back().pluginId, "new");
}

TEST_F(ActivityLog, CommandListsNewestFirstAsCompactJson) {
    EXPECT_EQ(activity_log_command(), "[]");
    write_log(2);
    EXPECT_EQ(activity_log_command(),
              "[{\"at\":\"2026-01-01T00:00:00+00:00\",\"pluginId\":\"p1\",\"action\":\"install\","
              "\"outcome\":\"succeeded\",\"version\":\"1.0.1\",\"summary\":\"done\",\"details\":null},"
              "{\"at\":\"2026-01-01T00:00:00+00:00\",\"pluginId\":\"p0\",\"action\":\"install\","
              "\"outcome\":\"succeeded\",\"version\":\"1.0.0\",\"summary\":\"done\",\"details\":null}]");
}

TEST_F(ActivityLog, UnreadableOrUnparsableFilesReadAsEmptyAndAreReplaced) {
    const std::string contents[] = {
        "",
        "{\"entries\": [",
        "{\"entries\": [], \"entries\": []}",
        "{\"entries\": [{\"at\": \"t\", \"pluginId\": \"p\", \"action\": \"a\", \"outcome\": \"maybe\", "
        "\"version\": null, \"summary\": \"s\", \"details\": null}]}",
        "{\"entries\": [\"\xFF\"]}",
        "{}",
    };
    for (const std::string& content : contents) {
        write_file(file(), content);
        EXPECT_EQ(activity_log_command(), "[]") << content;
        succeed("after");
        const auto entries = file_entries();
        ASSERT_EQ(entries.size(), 1u) << content;
        EXPECT_EQ(entries[0].pluginId, "after");
    }
}

TEST_F(ActivityLog, LogFailuresGoToStandardErrorOnly) {
    // A regular file where the data folder must be.
    write_file(data_dir_path(), "x");
    testing::internal::CaptureStderr();
    succeed("a");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("activity log: Failed to create " + data_dir_path().string() + ": ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1);
    EXPECT_EQ(read_file(data_dir_path()), "x");
    fs::remove(data_dir_path());

    // activity-log.json cannot be written (a folder holds its place).
    fs::create_directories(file());
    testing::internal::CaptureStderr();
    succeed("b");
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "activity log: Failed to write the activity log to " + file().string() + ": " +
                       test::os_errors().folder_as_file + "\n");
    EXPECT_EQ(activity_log_command(), "[]");
}

TEST_F(ActivityLog, NoDataFolder) {
    test::EnvGuard env;
    env.clear_data_home();
    testing::internal::CaptureStderr();
    succeed("a");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "activity log: could not resolve the app data directory\n");
    try {
        activity_log_command();
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.full(), "Could not determine the local data directory");
    }
}

TEST_F(ActivityLog, ConcurrentActionsAreAllRecorded) {
    constexpr int THREADS = 4, EACH = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < EACH; ++i) {
                succeed("t" + std::to_string(t) + "-" + std::to_string(i));
                if (i % 5 == 0) read_activity_log();
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(file_entries().size(), static_cast<std::size_t>(THREADS * EACH));
}

}  // namespace
}  // namespace qsp
