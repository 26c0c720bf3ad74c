/*
 * Exercises command dispatch through test::call_command, which returns an Answer saying whether a
 * body took the name, whether it answered, whether it resolved, and the answer text. SetUp deletes
 * the data folder before each test, so settings.json exists only after a setter has saved. The
 * cases cover exact name matching, the exact wording of argument rejections, bytes payloads,
 * tolerated argument shapes and a body that fails with error JSON. Two tests start calls
 * concurrently through test::PendingCall and then wait on each one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/command_error.hpp"
#include "lib/commands.hpp"
#include "lib/call_support.hpp"
#include "state/settings.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using test::Answer;
using test::call_command;

class Dispatch : public ::testing::Test {
protected:
    // Every "settings file does not exist" check below depends on starting from an empty data
    // folder.
    void SetUp() override { fs::remove_all(test::data_dir_path()); }
    static fs::path settings_file() { return test::data_dir_path() / "settings.json"; }
};

TEST_F(Dispatch, NamesAreMatchedExactly) {
    // Names that differ only by case, surrounding blanks, a hyphen, a trailing newline or an
    // embedded NUL must not match. The 12-character std::string keeps its '\0'. The empty name
    // must not match either.
    for (const std::string& name :
         std::vector<std::string>{"Preferences", "preferences ", " preferences", "PREFERENCES", "set-theme", "settheme",
                                  "", "preferences\n", std::string("preferences\0", 12)}) {
        Answer a = call_command(name);
        // An unmatched name is neither handled nor answered, so rejecting it is left to the
        // caller.
        EXPECT_FALSE(a.handled) << "[" << name << "]";
        EXPECT_FALSE(a.answered) << "[" << name << "]";
    }
    // command_not_found_text inserts the name verbatim. On the next line the kept trailing space
    // yields two spaces before "not found".
    EXPECT_EQ(command_not_found_text("Dashboard_state"), "Command Dashboard_state not found");
    EXPECT_EQ(command_not_found_text("preferences "), "Command preferences  not found");
}

// One bad argument set and the full rejection text expected for it.
struct RejectCase {
    const char* command;
    const char* args;  // JSON text
    const char* rejection;
};

TEST_F(Dispatch, BadArgumentsAreRejectedAndTouchNoFile) {
    // These texts show that keys are matched case-sensitively ("Enabled" counts as missing) and
    // that variants are lowercase. Null is not accepted for channel, and the object form of a
    // variant needs exactly one key.
    const RejectCase cases[] = {
        {"set_channel", "{}",
         "invalid args `channel` for command `set_channel`: command set_channel missing required key channel"},
        {"set_developer_mode", R"({"enabled":"true"})",
         "invalid args `enabled` for command `set_developer_mode`: invalid type: string \"true\", expected a "
         "boolean"},
        {"set_developer_mode", R"({"Enabled":true})",
         "invalid args `enabled` for command `set_developer_mode`: command set_developer_mode missing required "
         "key enabled"},
        {"set_theme", R"({"theme":"Dark"})",
         "invalid args `theme` for command `set_theme`: unknown variant `Dark`, expected one of `system`, "
         "`light`, `dark`"},
        {"set_channel", R"({"channel":"Beta"})",
         "invalid args `channel` for command `set_channel`: unknown variant `Beta`, expected `stable` or `beta`"},
        {"set_channel", R"({"channel":null})",
         "invalid args `channel` for command `set_channel`: invalid type: null, expected string or map"},
        {"set_theme", R"({"theme":{}})",
         "invalid args `theme` for command `set_theme`: invalid value: map, expected map with a single key"},
        {"set_catalog_url", R"({"url":5})",
         "invalid args `url` for command `set_catalog_url`: invalid type: integer `5`, expected a string"},
    };
    for (const RejectCase& c : cases) {
        Answer a = call_command(c.command, Json::parse(c.args));
        // ASSERT stops this case before its text is compared when no answer came at all.
        ASSERT_TRUE(a.answered) << c.command << " " << c.args;
        EXPECT_FALSE(a.resolved) << c.command << " " << c.args;
        EXPECT_EQ(a.text, c.rejection);
        // Arguments are rejected before anything is written, so settings.json must still be absent
        // after every case.
        EXPECT_FALSE(fs::exists(settings_file())) << c.command << " " << c.args;
    }
}

TEST_F(Dispatch, BytesPayloadFailsTheFirstArgument) {
    const std::pair<const char*, const char*> cases[] = {
        {"set_theme",
         "invalid args `theme` for command `set_theme`: command set_theme expected a value for key theme but the "
         "IPC call used a bytes payload"},
        {"set_catalog_url",
         "invalid args `url` for command `set_catalog_url`: command set_catalog_url expected a value for key url "
         "but the IPC call used a bytes payload"},
    };
    for (const auto& [command, rejection] : cases) {
        // The bytes '{','}' are not read as JSON. The first declared key fails, so the rejection
        // names theme or url.
        Answer a = call_command(command, BytesPayload{{'{', '}'}});
        ASSERT_TRUE(a.answered);
        EXPECT_FALSE(a.resolved);
        EXPECT_EQ(a.text, rejection);
    }
    EXPECT_FALSE(fs::exists(settings_file()));

    // A command without arguments never looks at the payload.
    Answer a = call_command("preferences", BytesPayload{});
    EXPECT_TRUE(a.resolved);
    EXPECT_EQ(a.text, R"({"theme":"system","developerMode":false,"developerModeLocked":false})");
}

TEST_F(Dispatch, AcceptedArgumentForms) {
    // Extra members are ignored.
    Answer a = call_command("preferences", Json::parse(R"({"x":1,"theme":"dark"})"));
    EXPECT_TRUE(a.resolved);
    EXPECT_EQ(a.text, R"({"theme":"system","developerMode":false,"developerModeLocked":false})");

    // The one-member object form of an enumeration.
    auto shell = std::make_shared<HeadlessShell>();
    // {"dark":null} selects the dark variant and the extra "other" member is ignored. The
    // HeadlessShell records each theme applied to it, so exactly one Dark is expected.
    a = call_command("set_theme", Json::parse(R"({"theme":{"dark":null},"other":[1,2]})"), shell);
    EXPECT_TRUE(a.resolved);
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(load_settings().theme, Theme::Dark);
    EXPECT_EQ(shell->themes(), std::vector<Theme>{Theme::Dark});

    // string or null: absent and null both clear the address.
    for (const char* args : {R"({"url":"https://example.test/i.json"})", R"({"url":null})", "{}"}) {
        a = call_command("set_catalog_url", Json::parse(args));
        EXPECT_TRUE(a.resolved) << args;
        EXPECT_EQ(a.text, "null");
    }
    EXPECT_EQ(load_settings().catalogUrl, std::nullopt);

    a = call_command("set_developer_mode", Json::parse(R"({"enabled":true})"));
    EXPECT_TRUE(a.resolved);
    // Both the dark theme saved earlier in this test and the developer mode just set show up,
    // because SetUp runs only once per test.
    a = call_command("preferences");
    EXPECT_EQ(a.text, R"({"theme":"dark","developerMode":true,"developerModeLocked":false})");
}

TEST_F(Dispatch, FailingBodyAnswersCommandErrorJson) {
    // A folder at the settings path makes the read fail while leaving the path itself untouched.
    fs::create_directories(settings_file());  // settings.json that cannot be read
    Answer a = call_command("set_channel", Json::parse(R"({"channel":"beta"})"));
    ASSERT_TRUE(a.answered);
    EXPECT_FALSE(a.resolved);
    Json error = Json::parse(a.text);
    EXPECT_EQ(error["code"], "unknown");
    EXPECT_EQ(error["summary"], "Something went wrong.");
    // The error object has exactly the three keys code, summary and details.
    EXPECT_EQ(error.size(), 3u);
    const std::string details = error["details"];
    const std::string prefix = "Failed to read settings from " + settings_file().string() + ": ";
    // Only the prefix is compared, because the read failure's own message follows it.
    EXPECT_EQ(details.substr(0, prefix.size()), prefix) << details;
    EXPECT_TRUE(fs::is_directory(settings_file()));
}

TEST_F(Dispatch, ActivityLogAnswersAnEmptyListWithoutAFile) {
    // With no data folder at all, the log answers an empty JSON array.
    Answer a = call_command("activity_log");
    EXPECT_TRUE(a.resolved);
    EXPECT_EQ(a.text, "[]");
}

TEST_F(Dispatch, ConcurrentCallsAreEachAnsweredOnce) {
    std::vector<test::PendingCall> calls;
    calls.reserve(60);
    // 60 calls start: 20 preferences reads, 20 set_theme calls alternating dark and light, and 20
    // set_channel calls that are rejected for the unknown "nope".
    for (int i = 0; i < 20; ++i) {
        calls.emplace_back("preferences", Json::object());
        calls.emplace_back("set_theme", Json::parse(i % 2 ? R"({"theme":"light"})" : R"({"theme":"dark"})"));
        calls.emplace_back("set_channel", Json::parse(R"({"channel":"nope"})"));
    }
    for (auto& call : calls) {
        Answer a = call.wait();
        EXPECT_TRUE(a.handled);
        EXPECT_TRUE(a.answered);
    }
    // The 50 ms pause gives any duplicate answer time to arrive before each call's answer count
    // must be exactly 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto& call : calls) EXPECT_EQ(call.wait().answers, 1);
}

// Setters of different members that run at the same moment all land.
TEST_F(Dispatch, ConcurrentSettersLoseNoChange) {
    // Each of the ten rounds starts from an empty folder. The four setters change different
    // members at the same moment, so a save built from a stale load would revert another member
    // and fail one of the checks below.
    for (int round = 0; round < 10; ++round) {
        fs::remove_all(test::data_dir_path());
        std::vector<test::PendingCall> calls;
        calls.reserve(4);
        calls.emplace_back("set_channel", Json::parse(R"({"channel":"beta"})"));
        calls.emplace_back("set_theme", Json::parse(R"({"theme":"light"})"));
        calls.emplace_back("set_developer_mode", Json::parse(R"({"enabled":true})"));
        calls.emplace_back("set_catalog_url", Json::parse(R"({"url":"file:///c/index.json"})"));
        for (auto& call : calls) ASSERT_TRUE(call.wait().resolved);
        Settings s = load_settings();
        EXPECT_EQ(s.channel, Channel::Beta);
        EXPECT_EQ(s.theme, Theme::Light);
        EXPECT_TRUE(s.developerMode);
        EXPECT_EQ(s.catalogUrl, OptString("file:///c/index.json"));
    }
}

}  // namespace
}  // namespace qsp
