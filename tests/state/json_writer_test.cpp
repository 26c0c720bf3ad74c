// The two written forms and the JSON values of the state-file records.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "state/json.hpp"

namespace qsp {
namespace {

// Both helpers turn a record into Json through its to_json and then render it. pretty uses
// two-space indents with newlines; compact uses no whitespace at all.
template <class T>
std::string pretty(const T& v) {
    Json j;
    to_json(j, v);
    return to_pretty_json(j);
}

template <class T>
std::string compact(const T& v) {
    Json j;
    to_json(j, v);
    return to_compact_json(j);
}

// Settings are written with all four members in this fixed order, and a null catalogUrl is written
// as null rather than dropped. The pretty text has no newline after the closing brace.
TEST(JsonWriter, DefaultSettingsAreExactlySixLines) {
    EXPECT_EQ(pretty(Settings{}),
              "{\n"
              "  \"catalogUrl\": null,\n"
              "  \"channel\": \"stable\",\n"
              "  \"theme\": \"system\",\n"
              "  \"developerMode\": false\n"
              "}");
    Settings s;
    s.catalogUrl = "";
    s.channel = Channel::Beta;
    s.theme = Theme::Dark;
    s.developerMode = true;
    EXPECT_EQ(pretty(s),
              "{\n  \"catalogUrl\": \"\",\n  \"channel\": \"beta\",\n  \"theme\": \"dark\",\n"
              "  \"developerMode\": true\n}");
    // Reading the pretty text back gives an equal record, so every member survives a write and
    // reload.
    EXPECT_EQ(parse_settings(pretty(s)), s);
}

// An empty member container is written inline as [] or {}. An empty top-level array or object gets
// no inner newline in either form.
TEST(JsonWriter, EmptyContainers) {
    EXPECT_EQ(pretty(ActivityLogFile{}), "{\n  \"entries\": []\n}");
    EXPECT_EQ(pretty(ManagedInstallState{}), "{\n  \"installs\": {}\n}");
    EXPECT_EQ(to_compact_json(Json::array()), "[]");
    EXPECT_EQ(to_pretty_json(Json::object()), "{}");
}

// Keys are inserted out of order, but the output follows the map's byte order, so "B::x" precedes
// the "p::" key.
TEST(JsonWriter, InstallStateIsWrittenInKeyByteOrderWithEscapedBackslashes) {
    ManagedInstallState st;
    InstallRecord r{"p", "C:\\Plugins\\A.ofx.bundle", "1.0", "com.x", "2024-01-01T00:00:00+00:00"};
    st.installs["p::C:\\Plugins\\A.ofx.bundle"] = r;
    st.installs["B::x"] = InstallRecord{"B", "x", "2", "id", "t"};
    // Each path backslash appears escaped in the JSON text, which is four backslashes in this C++
    // literal. Record members keep declaration order and are not sorted by name.
    EXPECT_EQ(pretty(st),
              "{\n"
              "  \"installs\": {\n"
              "    \"B::x\": {\n"
              "      \"pluginId\": \"B\",\n"
              "      \"bundlePath\": \"x\",\n"
              "      \"installedVersion\": \"2\",\n"
              "      \"bundleIdentifier\": \"id\",\n"
              "      \"installedAt\": \"t\"\n"
              "    },\n"
              "    \"p::C:\\\\Plugins\\\\A.ofx.bundle\": {\n"
              "      \"pluginId\": \"p\",\n"
              "      \"bundlePath\": \"C:\\\\Plugins\\\\A.ofx.bundle\",\n"
              "      \"installedVersion\": \"1.0\",\n"
              "      \"bundleIdentifier\": \"com.x\",\n"
              "      \"installedAt\": \"2024-01-01T00:00:00+00:00\"\n"
              "    }\n"
              "  }\n"
              "}");
    // Parsing the written text gives back an equal state, including the single backslashes in key
    // and path.
    EXPECT_EQ(parse_install_state(pretty(st)), st);
}

TEST(JsonWriter, StringEscapes) {
    // Only ", \, \b, \t, \n, \f, \r have short escapes; other controls are
    // \u00xx in lower case; "/", U+007F and non-ASCII stay as they are.
    Json s = std::string("\t\x1f/\xC3\xA9\"\\\b\f\n\r\x7f\x01\x1b");
    // The expected text follows input order: tab, 0x1f, slash, a two-byte non-ASCII sequence,
    // quote, backslash, backspace, form feed, newline, carriage return, 0x7f, 0x01 and 0x1b.
    EXPECT_EQ(to_compact_json(s), "\"\\t\\u001f/\xC3\xA9\\\"\\\\\\b\\f\\n\\r\x7f\\u0001\\u001b\"");
    // A lone string has no structure to indent, so the pretty and compact forms agree.
    EXPECT_EQ(to_pretty_json(s), to_compact_json(s));
    Json key = Json::object();
    key["a\"b\n"] = 1;
    // Object keys go through the same escaping as string values.
    EXPECT_EQ(to_compact_json(key), "{\"a\\\"b\\n\":1}");
}

// The stray 0xFF byte is replaced by the three-byte replacement character while its neighbours
// stay. A lead byte with nothing after it, at the end of a record member, is replaced the same
// way, after the backslash has been escaped.
TEST(JsonWriter, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    Json s = std::string(
        "a\xFF"
        "b");
    EXPECT_EQ(to_compact_json(s),
              "\"a\xEF\xBF\xBD"
              "b\"");
    InstallRecord r{"p", std::string("C:\\odd\xC3"), "1", "id", "t"};
    std::string text = compact(r);
    EXPECT_NE(text.find("C:\\\\odd\xEF\xBF\xBD"), std::string::npos) << text;
}

TEST(JsonWriter, ActivityEntryMembersInOrder) {
    // ActivityEntry is built in member order: at, pluginId, action, outcome, version, summary,
    // details. The unknown action word "bogus" is stored and written as given.
    ActivityEntry ok{"2024-05-01T10:00:00.123+00:00",
                     "p",
                     "install",
                     ActivityOutcome::Succeeded,
                     "1.2.0",
                     "P 1.2.0 installed.",
                     std::nullopt};
    ActivityEntry failed{"t", "p", "bogus", ActivityOutcome::Failed, std::nullopt, "Failed", "why"};
    // A null details member is written as null, not omitted.
    EXPECT_EQ(compact(ok),
              "{\"at\":\"2024-05-01T10:00:00.123+00:00\",\"pluginId\":\"p\",\"action\":\"install\","
              "\"outcome\":\"succeeded\",\"version\":\"1.2.0\",\"summary\":\"P 1.2.0 installed.\","
              "\"details\":null}");
    ActivityLogFile log{{ok, failed}};
    std::string text = pretty(log);
    // The first 32 characters run from the opening brace to the first entry's "at key. This
    // confirms four-space indentation for the entry object and six spaces for its members.
    EXPECT_EQ(text.substr(0, 32), "{\n  \"entries\": [\n    {\n      \"at");
    EXPECT_EQ(parse_activity_log(text), log);
}

TEST(JsonWriter, PreferencesAndReplies) {
    // Default Preferences write theme "system" and both flags as false.
    EXPECT_EQ(compact(Preferences{}), "{\"theme\":\"system\",\"developerMode\":false,\"developerModeLocked\":false}");
    // The message escapes the quote, backslash and newline, and keeps the non-ASCII bytes
    // unchanged.
    EXPECT_EQ(compact(ActionResult{"p", "install", "1.0", "Say \"hi\"\\\n\xC3\xA9"}),
              "{\"pluginId\":\"p\",\"action\":\"install\",\"version\":\"1.0\","
              "\"message\":\"Say \\\"hi\\\"\\\\\\n\xC3\xA9\"}");
}

// Byte counts are written as exact integers, and unset counts are written as null.
TEST(JsonWriter, ProgressEventNumbersAreExact) {
    EXPECT_EQ(compact(ProgressEvent{"p", ProgressPhase::Preparing, std::nullopt, std::nullopt}),
              "{\"pluginId\":\"p\",\"phase\":\"preparing\",\"bytesReceived\":null,\"bytesTotal\":null}");
    EXPECT_EQ(compact(ProgressEvent{"p", ProgressPhase::Downloading, 0, std::nullopt}),
              "{\"pluginId\":\"p\",\"phase\":\"downloading\",\"bytesReceived\":0,\"bytesTotal\":null}");
    // 2^53 + 1 = 9007199254740993, the first integer a double cannot hold. This value, together
    // with the uint64 maximum 18446744073709551615, shows that no floating or signed conversion
    // takes place.
    const std::uint64_t big = (std::uint64_t{1} << 53) + 1;
    EXPECT_EQ(
        compact(ProgressEvent{"p", ProgressPhase::WaitingForAdmin, big, std::numeric_limits<std::uint64_t>::max()}),
        "{\"pluginId\":\"p\",\"phase\":\"waitingForAdmin\",\"bytesReceived\":9007199254740993,"
        "\"bytesTotal\":18446744073709551615}");
}

// Unset optional members of PluginView are written as null, releaseNotes as [], and the booleans
// as false. Members appear in declaration order, and the installPath backslash is escaped.
TEST(JsonWriter, DashboardAndVersionEntries) {
    PluginView v;
    v.pluginId = "p";
    v.displayName = "P";
    v.availableVersion = "2.0";
    v.state = PluginState::CatalogBehind;
    v.installPath = "C:\\x";
    v.bundleName = "P.ofx.bundle";
    DashboardState d;
    d.manager = ManagerInfo{"0.5.0", "linux", "x86_64", "https://h/i.json"};
    d.catalogSource = "https://h/i.json";
    d.channel = Channel::Beta;
    d.plugins = {v};
    EXPECT_EQ(compact(d),
              "{\"manager\":{\"appVersion\":\"0.5.0\",\"platform\":\"linux\",\"arch\":\"x86_64\","
              "\"catalogUrl\":\"https://h/i.json\"},\"catalogSource\":\"https://h/i.json\","
              "\"channel\":\"beta\",\"plugins\":[{\"pluginId\":\"p\",\"displayName\":\"P\","
              "\"summary\":null,\"iconUrl\":null,\"availableVersion\":\"2.0\",\"installedVersion\":null,"
              "\"releaseNotesUrl\":null,\"releaseNotes\":[],\"installed\":false,\"managed\":false,"
              "\"needsUpdate\":false,\"state\":\"catalogBehind\",\"installPath\":\"C:\\\\x\","
              "\"bundleName\":\"P.ofx.bundle\"}],\"catalogOffline\":false,\"catalogCachedAt\":null}");
    DashboardState empty;
    // A default DashboardState still writes an empty plugins array.
    EXPECT_NE(compact(empty).find("\"plugins\":[]"), std::string::npos);

    // VersionEntry is built in member order: version, releaseDate, releaseNotes, isCurrent,
    // relation.
    VersionEntry e{"1.0", std::nullopt, {}, true, VersionRelation::Older};
    EXPECT_EQ(compact(e),
              "{\"version\":\"1.0\",\"releaseDate\":null,\"releaseNotes\":[],\"isCurrent\":true,"
              "\"relation\":\"older\"}");
}

// Each enumerator is written as a word. Multi-word names use camelCase, and TarGz is written as
// "tar.gz".
TEST(JsonWriter, EnumerationsAreWrittenAsWords) {
    EXPECT_EQ(to_compact_json(Json(Channel::Beta)), "\"beta\"");
    EXPECT_EQ(to_compact_json(Json(Theme::Light)), "\"light\"");
    EXPECT_EQ(to_compact_json(Json(PackageType::TarGz)), "\"tar.gz\"");
    EXPECT_EQ(to_compact_json(Json(PackageType::BundleDir)), "\"bundleDir\"");
    EXPECT_EQ(to_compact_json(Json(ActivityOutcome::Failed)), "\"failed\"");
    EXPECT_EQ(to_compact_json(Json(PluginState::UpdateAvailable)), "\"updateAvailable\"");
    EXPECT_EQ(to_compact_json(Json(VersionRelation::NotInstalled)), "\"notInstalled\"");
    EXPECT_EQ(to_compact_json(Json(ProgressPhase::Removing)), "\"removing\"");
}

}  // namespace
}  // namespace qsp
