// Reading rules particular to the state-file records: settings.json,
// install-state.json, the install marker and activity-log.json.
#include <gtest/gtest.h>

#include <string>

#include "state/json.hpp"
#include "support/json_errors.hpp"

namespace qsp {
namespace {

using test::reader_message::error_of;

// Members absent from the text take their defaults (stable channel, no catalog address, developer
// mode off), and unknown members are skipped whatever their shape. Error strings are compared in
// full, so any change to the reader's wording breaks these checks.
TEST(SettingsJson, MembersAndDefaults) {
    Settings s = parse_settings(R"({"theme": "dark"})");
    EXPECT_EQ(s.theme, Theme::Dark);
    EXPECT_EQ(s.channel, Channel::Stable);
    EXPECT_EQ(s.catalogUrl, std::nullopt);
    EXPECT_FALSE(s.developerMode);

    // An empty catalogUrl string is kept as an empty string rather than becoming nullopt. Member
    // order in the text does not matter either.
    s = parse_settings(R"({"developerMode": true, "extra": {"a": [1]}, "catalogUrl": "", "channel": "beta"})");
    EXPECT_TRUE(s.developerMode);
    EXPECT_EQ(s.catalogUrl, "");
    EXPECT_EQ(s.channel, Channel::Beta);

    EXPECT_EQ(error_of(parse_settings, R"({"developerMode": 1})"), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(error_of(parse_settings, R"({"channel": "nightly"})"),
              "unknown variant `nightly`, expected `stable` or `beta`");
    // A duplicate member is refused even when both values agree.
    EXPECT_EQ(error_of(parse_settings, R"({"theme": "dark", "theme": "dark"})"), "duplicate field `theme`");
}

// An empty object, an empty array, and an object holding only unknown members all give the empty
// state. Records also accept an array of their members in declaration order, as the "B::x" entry
// below shows.
TEST(InstallStateJson, MapRules) {
    EXPECT_EQ(parse_install_state("{}"), ManagedInstallState{});
    EXPECT_EQ(parse_install_state("[]"), ManagedInstallState{});
    EXPECT_EQ(parse_install_state(R"({"other": 1, "installs": {}})"), ManagedInstallState{});

    // A key given twice keeps the later record; keys come back in byte order.
    ManagedInstallState st = parse_install_state(R"({"installs": {
        "b::x": {"pluginId": "b", "bundlePath": "x", "installedVersion": "1",
                 "bundleIdentifier": "id", "installedAt": "t"},
        "B::x": ["B", "x", "3", "id", "t"],
        "b::x": {"installedAt": "t2", "pluginId": "b", "bundlePath": "x",
                 "installedVersion": "2", "bundleIdentifier": "id", "note": null}
    }})");
    // Two keys remain because "b::x" and "B::x" differ in case. The later "b::x" replaces the
    // first, which is why version "2" and time "t2" are read back. Its unknown "note": null is
    // ignored.
    ASSERT_EQ(st.installs.size(), 2u);
    // "B::x" comes first because 'B' (0x42) sorts before 'b' (0x62) when keys are compared byte by
    // byte.
    EXPECT_EQ(st.installs.begin()->first, "B::x");
    EXPECT_EQ(st.installs.at("b::x").installedVersion, "2");
    EXPECT_EQ(st.installs.at("b::x").installedAt, "t2");
    EXPECT_EQ(st.installs.at("B::x").installedVersion, "3");

    // Backslashes read back single, so a reloaded key equals a formed one.
    st =
        parse_install_state(R"({"installs": {"p::C:\\P\\A.ofx.bundle": ["p", "C:\\P\\A.ofx.bundle", "1", "i", "t"]}})");
    // In the raw JSON text each backslash is escaped, so the parsed key and path hold single
    // backslashes. These are what the escaped C++ literal here spells.
    EXPECT_EQ(st.installs.begin()->first, "p::C:\\P\\A.ofx.bundle");
    EXPECT_EQ(st.installs.begin()->second.bundlePath, "C:\\P\\A.ofx.bundle");

    struct Case {
        const char* text;
        const char* error;
    };
    // Each case pairs an input text with the exact message it must produce. The array-form case
    // reports the five elements InstallRecord needs.
    const Case cases[] = {
        {R"({"installs": {"k": {"pluginId": "p", "bundlePath": "x", "installedVersion": "1",
             "bundleIdentifier": "i"}}})",
         "missing field `installedAt`"},
        {R"({"installs": {"k": {"pluginId": "p", "bundlePath": "x", "installedVersion": null,
             "bundleIdentifier": "i", "installedAt": "t"}}})",
         "invalid type: null, expected a string"},
        {R"({"installs": {}, "installs": {}})", "duplicate field `installs`"},
        {R"({"installs": []})", "invalid type: sequence, expected a map"},
        {R"({"installs": null})", "invalid type: null, expected a map"},
        {R"({"installs": {"k": ["p", "x"]}})", "invalid length 2, expected struct InstallRecord with 5 elements"},
        {R"({"installs": {"k": 1}})", "invalid type: integer `1`, expected struct InstallRecord"},
        {R"("installs")", "invalid type: string \"installs\", expected struct ManagedInstallState"},
    };
    // Streaming c.text names the failing input in the test output.
    for (const auto& c : cases) EXPECT_EQ(error_of(parse_install_state, c.text), c.error) << c.text;
}

// The marker skips unknown members, and its pluginId is read as given ("other") with no check
// against anything.
TEST(InstallMarkerJson, Rules) {
    BundleInstallStamp m = parse_install_marker(
        R"({"pluginId": "other", "installedVersion": "1.2", "bundleIdentifier": "i",
            "installedAt": "t", "extra": [1, {"x": null}]})");
    EXPECT_EQ(m, (BundleInstallStamp{"other", "1.2", "i", "t"}));
    // Three bytes placed ahead of the brace make the reader fail at once with "expected value", so
    // such a prefix is not skipped.
    EXPECT_EQ(error_of(parse_install_marker, "\xEF\xBB\xBF{}"), "expected value");
    // Anything but whitespace after the closing brace is refused as trailing characters.
    EXPECT_EQ(error_of(parse_install_marker,
                       R"({"pluginId": "p", "installedVersion": "1", "bundleIdentifier": "i",
                           "installedAt": "t"} x)"),
              "trailing characters");
    EXPECT_EQ(error_of(parse_install_marker,
                       R"({"pluginId": "p", "installedVersion": 1, "bundleIdentifier": "i",
                           "installedAt": "t"})"),
              "invalid type: integer `1`, expected a string");
}

// Optional entry members, version and details, become nullopt when absent. The outcome accepts
// only the two words listed in the error message.
TEST(ActivityLogJson, Rules) {
    EXPECT_EQ(parse_activity_log("{}"), ActivityLogFile{});
    ActivityLogFile log = parse_activity_log(R"({"entries": [
        {"at": "t", "pluginId": "p", "action": "install", "outcome": "succeeded",
         "summary": "ok", "extra": true}
    ]})");
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].version, std::nullopt);
    EXPECT_EQ(log.entries[0].details, std::nullopt);
    EXPECT_EQ(log.entries[0].summary, "ok");

    EXPECT_EQ(error_of(parse_activity_log, R"({"entries": [], "entries": []})"), "duplicate field `entries`");
    EXPECT_EQ(error_of(parse_activity_log, R"({"entries": [{"at": "t", "pluginId": "p",
              "action": "a", "outcome": "done", "summary": "s"}]})"),
              "unknown variant `done`, expected `succeeded` or `failed`");
    // A summary is required even when the outcome is failed.
    EXPECT_EQ(error_of(parse_activity_log, R"({"entries": [{"at": "t", "pluginId": "p",
              "action": "a", "outcome": "failed"}]})"),
              "missing field `summary`");
}

}  // namespace
}  // namespace qsp
