/*
 * Tests command_error_from, which turns an area name and an Error chain into a CommandError with a
 * code and summary, keeping the chain's full text as details. A parameter table fixes the code and
 * summary for each area and message chain. unicode_lowercase is checked against a table of its
 * own, and command_error_to_json is checked for member order, left-out optional members and its
 * output when details are not UTF-8.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lib/command_error.hpp"

namespace qsp {
namespace {

// Builds the chain from the innermost message outwards: {"A", "B"} gives Error("A", Error("B")).
// back() needs at least one message, which is why the empty cases pass {""}.
Error chain_of(const std::vector<std::string>& messages) {
    // messages are outermost first
    Error e(messages.back());
    for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) e = Error(*it, e);
    return e;
}

// name becomes the test's suffix through the lambda at the end of the instantiation; chain is
// listed outermost first.
struct ClassifyCase {
    const char* name;
    const char* area;
    std::vector<std::string> chain;
    const char* code;
    const char* summary;
};

// Summaries that several rows expect.
const char* const UNKNOWN = "Something went wrong.";
const char* const NETWORK = "Could not reach the plugin catalog. Check your internet connection.";
const char* const CHECKSUM = "The downloaded package did not match its expected checksum, so it was not installed.";

class CommandErrorClassify : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(CommandErrorClassify, CodeSummaryAndUntouchedDetails) {
    const ClassifyCase& c = GetParam();
    Error error = chain_of(c.chain);
    CommandError record = command_error_from(c.area, error);
    EXPECT_EQ(record.code, c.code);
    EXPECT_EQ(record.summary, c.summary);
    // Every row also demands that details are exactly the chain's full text and that catalogUrl
    // and channel stay unset.
    EXPECT_EQ(record.details, error.full());
    EXPECT_FALSE(record.catalogUrl.has_value());
    EXPECT_FALSE(record.channel.has_value());
}

// The activity area gives activity_log whatever the message says. Timeouts, refused connections
// and DNS count as network_unavailable even in capitals or inside another word such as
// "reconnected". When two phrases match, checksum_mismatch wins even though the timeout is the
// outer link. The area must match exactly, so "Catalog" is not catalog.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandErrorClassify,
    ::testing::Values(
        ClassifyCase{"settings_read_failure_is_unknown",
                     "settings",
                     {"Failed to read settings from /d/settings.json", "Is a directory (os error 21)"},
                     "unknown",
                     UNKNOWN},
        ClassifyCase{"connection_refused_matches_connect",
                     "settings",
                     {"Failed to write settings", "Connection refused (os error 111)"},
                     "network_unavailable",
                     NETWORK},
        ClassifyCase{"activity_wins_over_phrases",
                     "activity",
                     {"Checksum mismatch. Expected a, got b"},
                     "activity_log",
                     "Could not read the activity log."},
        ClassifyCase{"catalog_timeout_is_network",
                     "catalog",
                     {"Failed to fetch https://x/index.json", "operation timed out"},
                     "network_unavailable",
                     NETWORK},
        ClassifyCase{"catalog_without_phrase",
                     "catalog",
                     {"Failed to parse JSON from https://x", "expected value at line 1 column 1"},
                     "catalog_failed",
                     "Could not load the plugin catalog."},
        ClassifyCase{"dns_in_capitals", "versions", {"DNS lookup failed"}, "network_unavailable", NETWORK},
        ClassifyCase{"earlier_row_wins",
                     "plugin_action",
                     {"operation timed out", "Checksum mismatch. Expected 1, got 2"},
                     "checksum_mismatch",
                     CHECKSUM},
        ClassifyCase{"host_running",
                     "plugin_action",
                     {"Close the running host applications before continuing: Resolve.exe"},
                     "host_running",
                     "Close DaVinci Resolve before installing or updating this plugin."},
        ClassifyCase{"elevation_cancelled",
                     "plugin_action",
                     {"The administrator prompt was cancelled"},
                     "elevation_cancelled",
                     "The administrator prompt was cancelled. Nothing was changed."},
        ClassifyCase{"release_notes_open",
                     "release_notes",
                     {"Could not open the release notes: no handler"},
                     "release_notes",
                     "Could not open the release notes."},
        ClassifyCase{"release_notes_missing",
                     "release_notes",
                     {"Glow has no release notes."},
                     "release_notes",
                     "This version has no release notes link."},
        ClassifyCase{"already_managed",
                     "plugin_action",
                     {"Glow is already managed by this app."},
                     "already_managed",
                     "This plugin is already managed by this app."},
        ClassifyCase{"catalog_offline",
                     "plugin_action",
                     {"This install is paused until the catalog loads"},
                     "catalog_offline",
                     "Install and update are paused until the catalog loads again. Remove and adopt "
                     "still work."},
        ClassifyCase{"no_package",
                     "plugin_action",
                     {"No package for windows x86_64"},
                     "unsupported_platform",
                     "This plugin does not offer a build for your operating system and processor."},
        ClassifyCase{"unsupported_platform",
                     "versions",
                     {"Unsupported platform: beos"},
                     "unsupported_platform",
                     "This plugin does not offer a build for your operating system and processor."},
        ClassifyCase{"phrase_inside_word", "settings", {"reconnected later"}, "network_unavailable", NETWORK},
        ClassifyCase{"empty_chain", "settings", {""}, "unknown", UNKNOWN},
        ClassifyCase{"empty_chain_activity", "activity", {""}, "activity_log", "Could not read the activity log."},
        // Only the exact word changes the classification.
        ClassifyCase{"area_word_is_exact", "Catalog", {"broken"}, "unknown", UNKNOWN},
        // Letters outside ASCII are lower-cased too: the Kelvin sign folds to k,
        // Cyrillic and Greek capitals do not fold into ASCII phrases.
        ClassifyCase{"non_ascii_capitals", "settings", {"\xD0\x94NS \xCE\x94NS"}, "unknown", UNKNOWN},
        ClassifyCase{"fullwidth_is_not_ascii", "settings", {"\xEF\xBC\xA4NS"}, "unknown", UNKNOWN}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandErrorFrom, DetailsKeepCaseAndEveryLink) {
    // The os link is joined after ": " and both links keep their case, even though the
    // classification rows match phrases whatever their case.
    Error e("Failed to read settings from /Data/SETTINGS.json", Error::os(EACCES));
    CommandError record = command_error_from("settings", e);
    EXPECT_EQ(record.details, "Failed to read settings from /Data/SETTINGS.json: Permission denied (os error 13)");
}

struct LowerCase {
    std::string in;
    std::string out;
};

// Letters from several scripts must lower, caseless signs must stay, and one capital lowers to two
// code points. Bytes that are not valid UTF-8, and an encoded surrogate, must pass through
// unchanged rather than being rejected or replaced.
TEST(UnicodeLowercase, Table) {
    const std::vector<LowerCase> cases = {
        {"ABC xyz 123", "abc xyz 123"},
        {"\xC3\x80\xC3\x89\xC3\x8E\xC3\x96\xC3\x98\xC3\x9E", "\xC3\xA0\xC3\xA9\xC3\xAE\xC3\xB6\xC3\xB8\xC3\xBE"},
        {"\xC3\x97", "\xC3\x97"},                                  // multiplication sign has no case
        {"\xC4\x80\xC5\x81\xC5\xB8", "\xC4\x81\xC5\x82\xC3\xBF"},  // Ā Ł Ÿ
        {"\xCE\x91\xCE\xA9\xCE\x86", "\xCE\xB1\xCF\x89\xCE\xAC"},  // Α Ω Ά
        {"\xD0\x94\xD0\xAF\xD0\x81", "\xD0\xB4\xD1\x8F\xD1\x91"},  // Д Я Ё
        {"\xC4\xB0", "i\xCC\x87"},                                 // İ -> i + combining dot
        {"\xE2\x84\xAA", "k"},                                     // Kelvin sign
        {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                          // fullwidth A
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret capital long I
        {"A\xFF"
         "B\xC3",
         "a\xFF"
         "b\xC3"},                           // bytes that are not UTF-8 stay
        {"\xED\xA0\x80Z", "\xED\xA0\x80z"},  // encoded surrogate stays as bytes
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode_lowercase(c.in), c.out) << c.in;
}

TEST(CommandErrorToJson, MembersInOrderAbsentOnesLeftOut) {
    CommandError record{"unknown", "Something went wrong.", "a \"b\"\t\x1f/\xC3\xA9\\", {}, {}};
    EXPECT_EQ(command_error_to_json(record),
              R"({"code":"unknown","summary":"Something went wrong.","details":"a \"b\"\t\u001f/)"
              "\xC3\xA9"
              R"(\\"})");

    record.catalogUrl = "https://example.test/index.json";
    // A set catalogUrl follows details; the channel member is still left out.
    EXPECT_EQ(command_error_to_json(record),
              R"({"code":"unknown","summary":"Something went wrong.","details":"a \"b\"\t\u001f/)"
              "\xC3\xA9"
              R"(\\","catalogUrl":"https://example.test/index.json"})");

    record.channel = Channel::Beta;
    // Channel::Beta is written as "beta" after catalogUrl.
    EXPECT_TRUE(command_error_to_json(record).ends_with(R"(/index.json","channel":"beta"})"))
        << command_error_to_json(record);

    record.catalogUrl.reset();
    record.channel = Channel::Stable;
    // With catalogUrl reset, channel follows details directly, and Stable is written as "stable".
    EXPECT_TRUE(command_error_to_json(record).ends_with(R"(\\","channel":"stable"})")) << command_error_to_json(record);
}

TEST(CommandErrorToJson, NotUtf8FallsBackToSummaryText) {
    // When details hold bytes that are not UTF-8, the whole output is the summary's plain text,
    // which is not a JSON object.
    CommandError record = command_error_from("settings", Error("bad path /tmp/\xFF\xFE"));
    EXPECT_EQ(command_error_to_json(record), "Something went wrong.");
}

}  // namespace
}  // namespace qsp
