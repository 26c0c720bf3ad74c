/*
 * Tests the settings helpers and setters, both directly and through test::call_command:
 * is_unicode_blank, effective_catalog_url, and how each setter rewrites settings.json. The file
 * text is compared exactly, so the key order and layout that the save writes are fixed here.
 * Further cases cover recovery from an unparsable file, a folder standing where the file belongs,
 * and a file standing where the data folder belongs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/call_support.hpp"
#include "lib/settings_commands.hpp"
#include "state/settings.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;

// Expected file text: two-space indent, keys in the order catalogUrl, channel, theme,
// developerMode, and no trailing newline. catalog_url is raw JSON, so callers pass "null" or a
// value with its quotes.
std::string settings_text(const char* catalog_url, const char* channel, const char* theme, bool dev) {
    return std::string("{\n  \"catalogUrl\": ") + catalog_url + ",\n  \"channel\": \"" + channel +
           "\",\n  \"theme\": \"" + theme + "\",\n  \"developerMode\": " + (dev ? "true" : "false") + "\n}";
}

class SettingsCommands : public ::testing::Test {
protected:
    void SetUp() override { fs::remove_all(test::data_dir_path()); }
    static fs::path settings_file() { return test::data_dir_path() / "settings.json"; }
};

// Empty text counts as blank. Cut or stray UTF-8 sequences count as not blank, as does any text
// with a visible character.
TEST(UnicodeBlank, Table) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {" \t\n\r\v\f", true},
        {"\xC2\x85\xC2\xA0", true},                      // NEL, no-break space
        {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A", true},  // ogham space, en quad, hair space
        {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", true},
        {"\xE2\x80\x8B", false},  // zero width space is no white space
        {"\xEF\xBB\xBF", false},  // byte-order mark
        {" x ", false},
        {" \xC2", false},     // cut sequence
        {"\xC2\x20", false},  // stray lead byte
        {"\xF0\x9F\x98\x80", false},
    };
    for (const auto& [text, blank] : cases) EXPECT_EQ(is_unicode_blank(text), blank) << text;
}

TEST(EffectiveCatalogUrl, Table) {
    EXPECT_EQ(DEFAULT_CATALOG_URL, "https://downloads.quelmsadrin.com/catalog/index.json");
    // The length is pinned as well, so a change to the constant shows up as a failure here.
    EXPECT_EQ(DEFAULT_CATALOG_URL.size(), 52u);
    const std::string def(DEFAULT_CATALOG_URL);
    struct Case {
        OptString url;
        bool dev;
        std::string expected;
    };
    // The stored address counts only when developer mode is on and an address is present;
    // otherwise the default is returned. The stored text comes back unchanged, surrounding blanks
    // included.
    const Case cases[] = {
        {std::nullopt, false, def},
        {std::nullopt, true, def},
        {"https://dev.test/i.json", false, def},
        {"https://dev.test/i.json", true, "https://dev.test/i.json"},
        {"  C:\\catalog\\index.json ", true, "  C:\\catalog\\index.json "},
        {"", true, ""},  // stored as is; the setter never stores a blank text
    };
    for (const Case& c : cases) {
        Settings s;
        s.catalogUrl = c.url;
        s.developerMode = c.dev;
        EXPECT_EQ(effective_catalog_url(s), c.expected);
    }
}

TEST_F(SettingsCommands, CatalogUrlBlankClearsOtherwiseStoredExactly) {
    // Text that is blank by is_unicode_blank becomes nullopt. Anything else is kept byte for byte,
    // including outer spaces and the zero-width character, which is not blank.
    const std::pair<OptString, OptString> cases[] = {
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"\t\xE3\x80\x80\xC2\xA0", std::nullopt},
        {"  https://dev.test/index.json  ", "  https://dev.test/index.json  "},
        {"\xE2\x80\x8B", "\xE2\x80\x8B"},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [url, stored] : cases) {
        // Storing an address first makes a clearing visible in every case.
        set_catalog_url("https://before.test/");
        set_catalog_url(url);
        EXPECT_EQ(load_settings().catalogUrl, stored);
    }
}

TEST_F(SettingsCommands, DeveloperModeDecidesWhetherTheStoredUrlCounts) {
    set_catalog_url("https://dev.test/index.json");
    EXPECT_EQ(effective_catalog_url(load_settings()), DEFAULT_CATALOG_URL);
    set_developer_mode(true);
    EXPECT_EQ(effective_catalog_url(load_settings()), "https://dev.test/index.json");
    // Turning developer mode off keeps the stored address; only the effective address falls back
    // to the default.
    set_developer_mode(false);
    EXPECT_EQ(load_settings().catalogUrl, OptString("https://dev.test/index.json"));
    EXPECT_EQ(effective_catalog_url(load_settings()), DEFAULT_CATALOG_URL);
    set_developer_mode(true);
    EXPECT_EQ(effective_catalog_url(load_settings()), "https://dev.test/index.json");
}

TEST_F(SettingsCommands, SetChannelCreatesTheFileWithDefaults) {
    set_channel(Channel::Beta);
    // A missing file is created from the defaults plus the one change.
    EXPECT_EQ(test::read_file(settings_file()), settings_text("null", "beta", "system", false));
}

TEST_F(SettingsCommands, EachSetterChangesOneMember) {
    test::write_file(settings_file(), settings_text("\"x\"", "beta", "light", true));
    // Each setter rewrites the whole file but changes only its own member.
    // set_catalog_url(nullopt) writes null.
    set_theme(*std::make_shared<HeadlessShell>(), Theme::Dark);
    EXPECT_EQ(test::read_file(settings_file()), settings_text("\"x\"", "beta", "dark", true));
    set_channel(Channel::Stable);
    EXPECT_EQ(test::read_file(settings_file()), settings_text("\"x\"", "stable", "dark", true));
    set_developer_mode(false);
    EXPECT_EQ(test::read_file(settings_file()), settings_text("\"x\"", "stable", "dark", false));
    set_catalog_url(std::nullopt);
    EXPECT_EQ(test::read_file(settings_file()), settings_text("null", "stable", "dark", false));
}

TEST_F(SettingsCommands, UnparsableFileIsReplacedByDefaultsPlusTheChange) {
    // The capitalized "Beta" makes the file unparsable. It is replaced as a whole, so the kept
    // address and developer mode are lost, while the theme still reaches the shell.
    test::write_file(settings_file(), R"({"catalogUrl":"https://kept.test","developerMode":true,"channel":"Beta"})");
    auto shell = std::make_shared<HeadlessShell>();
    test::Answer a = test::call_command("set_theme", Json::parse(R"({"theme":"dark"})"), shell);
    EXPECT_TRUE(a.resolved);
    EXPECT_EQ(test::read_file(settings_file()), settings_text("null", "stable", "dark", false));
    EXPECT_EQ(shell->themes(), std::vector<Theme>{Theme::Dark});
}

TEST_F(SettingsCommands, UnreadableFileGivesDefaultPreferencesAndRejectsSetters) {
    fs::create_directories(settings_file());  // a folder where the file should be
    // preferences falls back to the defaults when the read fails, but setters reject instead of
    // overwriting the file.
    const Preferences p = preferences();
    EXPECT_EQ(p.theme, Theme::System);
    EXPECT_FALSE(p.developerMode);
    EXPECT_FALSE(p.developerModeLocked);

    auto shell = std::make_shared<HeadlessShell>();
    test::Answer a = test::call_command("set_theme", Json::parse(R"({"theme":"dark"})"), shell);
    ASSERT_TRUE(a.answered);
    EXPECT_FALSE(a.resolved);
    Json error = Json::parse(a.text);
    EXPECT_EQ(error["code"], "unknown");
    EXPECT_EQ(error["summary"], "Something went wrong.");
    EXPECT_TRUE(error["details"].get<std::string>().starts_with("Failed to read settings from " +
                                                                settings_file().string() + ": "));
    // No theme reached the shell and nothing was written into the folder.
    EXPECT_TRUE(shell->themes().empty());
    EXPECT_TRUE(fs::is_directory(settings_file()));
    EXPECT_TRUE(fs::is_empty(settings_file()));
}

TEST_F(SettingsCommands, FailedSaveLeavesTheWindowAlone) {
    // The data folder's place is taken by a file: the load finds no settings,
    // the save cannot create the folder.
    test::write_file(test::data_dir_path(), "not a folder");
    auto shell = std::make_shared<HeadlessShell>();
    try {
        // The save fails before the shell is told anything, and the Error's full() text names the
        // data folder path.
        set_theme(*shell, Theme::Light);
        FAIL() << "set_theme succeeded";
    } catch (const Error& e) {
        EXPECT_TRUE(e.full().starts_with("Failed to create " + test::data_dir_path().string() + ": ")) << e.full();
    }
    EXPECT_TRUE(shell->themes().empty());
    // The file standing in the folder's place is left as it was.
    EXPECT_EQ(test::read_file(test::data_dir_path()), "not a folder");
    // preferences still answers, with the defaults.
    EXPECT_EQ(preferences().theme, Theme::System);
}

TEST_F(SettingsCommands, PreferencesReadsTheStoredValues) {
    // developerModeLocked stays false even when the stored developer mode is on.
    test::write_file(settings_file(), settings_text("null", "beta", "light", true));
    const Preferences p = preferences();
    EXPECT_EQ(p.theme, Theme::Light);
    EXPECT_TRUE(p.developerMode);
    EXPECT_FALSE(p.developerModeLocked);
}

}  // namespace
}  // namespace qsp
