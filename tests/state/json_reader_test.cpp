// The strict reader: grammar, messages and positions, shared by every
// document. Settings, the activity log and the install marker serve as the
// records that carry the cases.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "state/json.hpp"
#include "support/json_errors.hpp"

namespace qsp {
namespace {

using test::json_what::error_of;

// Checks the strict reader that every parse_ function shares: its grammar, the text of its
// messages and the line and column it reports. settings_error and the json_what error_of give the
// full message with its position, while the number test switches to the reader_message form to
// compare messages alone. Settings, the activity log and the install marker are read only as
// carriers, so each rule is tested on whichever record has a member of the needed kind. Line
// counts advance on line feeds, and a column points at a character within its line.
std::string settings_error(const std::string& text) { return error_of(parse_settings, text); }

struct ErrorCase {
    const char* text;
    const char* error;
};

TEST(JsonReader, SyntaxErrorsCarryMessageAndPosition) {
    const ErrorCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}\n\n  x", "trailing characters at line 3 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{\"theme\"", "EOF while parsing an object at line 1 column 8"},
        {"{\"theme\":", "EOF while parsing a value at line 1 column 9"},
        {"{\"catalogUrl\": \"ab", "EOF while parsing a string at line 1 column 18"},
        {"{\"theme\" \"dark\"}", "expected `:` at line 1 column 10"},
        {"{\"theme\":\"dark\" \"x\"}", "expected `,` or `}` at line 1 column 17"},
        {"{\"theme\": \"dark\",}", "trailing comma at line 1 column 18"},
        {"{1: 2}", "key must be a string at line 1 column 2"},
        {"{\"developerMode\": tru}", "expected ident at line 1 column 22"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"{\"catalogUrl\": 01}", "invalid number at line 1 column 17"},
        {"{\"x\": 1.}", "invalid number at line 1 column 9"},
        {"{\"x\": 1e}", "invalid number at line 1 column 9"},
        {"{\"x\": -}", "invalid number at line 1 column 8"},
        {"{\"catalogUrl\": 1e400}", "number out of range at line 1 column 20"},
        {"{\"catalogUrl\": \"a\\qb\"}", "invalid escape at line 1 column 19"},
        {"{\"catalogUrl\": \"\\u12G4\"}", "invalid escape at line 1 column 22"},
        {"{\"catalogUrl\": \"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
        {"{\"catalogUrl\": \"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 22"},
        {"{\"catalogUrl\": \"\\ud800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 28"},
        {"{\"catalogUrl\": \"\\ud800x\"}", "unexpected end of hex escape at line 1 column 23"},
        {"[null,]", "trailing comma at line 1 column 7"},
        {"[null \"stable\"]", "expected `,` or `]` at line 1 column 7"},
        {"[null,\"stable\",\"system\",false,1]", "trailing characters at line 1 column 31"},
        {"[null,\"stable\",\"system\",false,]", "trailing comma at line 1 column 31"},
        // Values of undeclared members must still be well-formed.
        {"{\"x\": [1, 2}", "expected `,` or `]` at line 1 column 12"},
        {"{\"x\": {\"a\" 1}}", "expected `:` at line 1 column 12"},
        {"{\"x\": {\"a\": 1,}}", "trailing comma at line 1 column 15"},
        {"{\"x\": [1,]}", "trailing comma at line 1 column 10"},
        {"{\"x\": [1, \n ]}", "trailing comma at line 2 column 2"},
        {"{\"x\": [{\"a\": [true,]}]}", "trailing comma at line 1 column 20"},
        {"{\"x\": {\"a\": {},  }, \"theme\": \"dark\"}", "trailing comma at line 1 column 18"},
        {"{\"x\": [1,,]}", "expected value at line 1 column 10"},
        {"{\"x\": {,}}", "key must be a string at line 1 column 8"},
        {"{\"x\": [[[", "EOF while parsing a list at line 1 column 9"},
        {"{\"x\": \"\\x\"}", "invalid escape at line 1 column 9"},
        {"{\"x\": \"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
    };
    for (const auto& c : cases) EXPECT_EQ(settings_error(c.text), c.error) << "text: " << c.text;
}

TEST(JsonReader, WhitespaceIsSpaceTabLineFeedAndCarriageReturnOnly) {
    // Only these four bytes count as whitespace. A form feed after the value is trailing
    // characters, and a vertical tab before it is not a value.
    EXPECT_EQ(parse_settings(" \t\r\n{ \t\r\n} \t\r\n"), Settings{});
    EXPECT_EQ(settings_error("{}\f"), "trailing characters at line 1 column 3");
    EXPECT_EQ(settings_error("\v{}"), "expected value at line 1 column 1");
}

TEST(JsonReader, WrongValueTypesAreDescribed) {
    const ErrorCase cases[] = {
        {"null", "invalid type: null, expected struct Settings at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected struct Settings at line 1 column 4"},
        {"5", "invalid type: integer `5`, expected struct Settings at line 1 column 1"},
        {"-7", "invalid type: integer `-7`, expected struct Settings at line 1 column 2"},
        {"-1.5", "invalid type: floating point `-1.5`, expected struct Settings at line 1 column 4"},
        {"1e3", "invalid type: floating point `1000.0`, expected struct Settings at line 1 column 3"},
        {"-0", "invalid type: integer `0`, expected struct Settings at line 1 column 2"},
        {"18446744073709551616",
         "invalid type: integer `18446744073709551616`, expected struct Settings at line 1 column 20"},
        {"0.000015", "invalid type: floating point `0.000015`, expected struct Settings at line 1 column 8"},
        {"\"a\\\"b\\n\\u0001\\\\\"",
         "invalid type: string \"a\\\"b\\n\\u{1}\\\\\", expected struct Settings at line 1 column 16"},
        {"{\"developerMode\": \"true\"}", "invalid type: string \"true\", expected a boolean at line 1 column 24"},
        {"{\"developerMode\": 1}", "invalid type: integer `1`, expected a boolean at line 1 column 19"},
        {"{\"developerMode\": null}", "invalid type: null, expected a boolean at line 1 column 22"},
        {"{\"catalogUrl\": []}", "invalid type: sequence, expected a string at line 1 column 15"},
        {"{\"catalogUrl\": {}}", "invalid type: map, expected a string at line 1 column 15"},
    };
    // A wrong value is described as in command arguments. A scalar is positioned at its last
    // character (`null` at 4, `-7` at 2, the escaped string at 16), while a list or map is
    // positioned at its opening bracket, column 15 after `{"catalogUrl": `.
    for (const auto& c : cases) EXPECT_EQ(settings_error(c.text), c.error) << "text: " << c.text;
}

// Numbers are integers (no fraction, no exponent; any size, -0 included) or
// floating point; only a value beyond the floating-point range is a syntax
// error. Each boundary number against every kind of member.
TEST(JsonReader, NumbersAreClassifiedAsIntegersOrFloatingPoint) {
    using test::reader_message::error_of;
    struct NumberCase {
        const char* number;
        const char* found;  // the description, or the syntax error
    };
    const NumberCase numbers[] = {
        {"9223372036854775807", "integer `9223372036854775807`"},
        {"9223372036854775808", "integer `9223372036854775808`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"18446744073709551616", "integer `18446744073709551616`"},
        {"-9223372036854775808", "integer `-9223372036854775808`"},
        {"-9223372036854775809", "integer `-9223372036854775809`"},
        {"-18446744073709551616", "integer `-18446744073709551616`"},
        {"123456789012345678901234567890", "integer `123456789012345678901234567890`"},
        {"-0", "integer `0`"},
        {"-0.0", "floating point `-0.0`"},
        {"1e400", "number out of range"},
    };
    const std::string huge = "1" + std::string(400, '0');  // an integer beyond the floating-point range
    struct Kind {
        const char* expectation;
        std::function<std::string(const std::string&)> error_for;
    };
    // Each kind puts the number where a different expectation applies: the whole document, a
    // string member, a boolean member, a list member and an element of a list of records.
    const Kind kinds[] = {
        {"struct Settings", [](const std::string& n) { return error_of(parse_settings, n); }},
        {"a string", [](const std::string& n) { return error_of(parse_settings, "{\"catalogUrl\": " + n + "}"); }},
        {"a boolean", [](const std::string& n) { return error_of(parse_settings, "{\"developerMode\": " + n + "}"); }},
        {"a sequence", [](const std::string& n) { return error_of(parse_activity_log, "{\"entries\": " + n + "}"); }},
        {"struct ActivityEntry",
         [](const std::string& n) { return error_of(parse_activity_log, "{\"entries\": [" + n + "]}"); }},
    };
    for (const Kind& kind : kinds) {
        for (const NumberCase& c : numbers) {
            std::string found = c.found;
            // A description starting with integer or floating becomes a type error against the
            // kind's expectation; anything else is the syntax error itself, which does not depend
            // on where the number stands.
            std::string want = found.rfind("integer", 0) == 0 || found.rfind("floating", 0) == 0
                                   ? "invalid type: " + found + ", expected " + kind.expectation
                                   : found;
            EXPECT_EQ(kind.error_for(c.number), want) << c.number << " as " << kind.expectation;
        }
        // The 401-digit integer has no exponent, yet it exceeds the floating-point range, so it
        // fails during reading, while the 30-digit one is still described as an integer.
        EXPECT_EQ(kind.error_for(huge), "number out of range") << kind.expectation;
    }
}

TEST(JsonReader, MemberRules) {
    // Required member missing: the first in declaration order, after the brace.
    EXPECT_EQ(error_of(parse_install_marker, "{}"), "missing field `pluginId` at line 1 column 2");
    // The trailing space shows that the error is raised at the closing brace, column 37, not at
    // the end of the text.
    EXPECT_EQ(error_of(parse_install_marker, "{\"pluginId\": \"p\", \"installedAt\": \"t\"} "),
              "missing field `installedVersion` at line 1 column 37");
    // null for required text, for a list; null for optional text is absent.
    EXPECT_EQ(error_of(parse_install_marker, "{\"pluginId\": null}"),
              "invalid type: null, expected a string at line 1 column 17");
    EXPECT_EQ(error_of(parse_activity_log, "{\"entries\": null}"),
              "invalid type: null, expected a sequence at line 1 column 16");
    EXPECT_EQ(parse_settings("{\"catalogUrl\": null}"), Settings{});
    // Duplicates: a member's name twice fails (before its second value is
    // read), an undeclared name may repeat.
    EXPECT_EQ(settings_error("{\"theme\": \"dark\", \"theme\" : 5}"), "duplicate field `theme` at line 1 column 26");
    EXPECT_EQ(settings_error("{\"catalogUrl\": null, \"catalogUrl\": null}"),
              "duplicate field `catalogUrl` at line 1 column 33");
    // Repeated undeclared names are skipped each time, and a declared member after them is still
    // read.
    Settings s = parse_settings("{\"x\": 1, \"x\": [true, {\"y\": null}], \"theme\": \"light\"}");
    EXPECT_EQ(s.theme, Theme::Light);
    // Keys are compared after unescaping, case-sensitively.
    EXPECT_EQ(parse_settings("{\"th\\u0065me\": \"dark\"}").theme, Theme::Dark);
    // A key differing only in case is an undeclared member, so theme keeps its default System.
    EXPECT_EQ(parse_settings("{\"Theme\": \"dark\"}").theme, Theme::System);
}

TEST(JsonReader, EnumerationForms) {
    EXPECT_EQ(parse_settings("{\"theme\": {\"dark\": null}}").theme, Theme::Dark);
    EXPECT_EQ(parse_settings("{\"channel\": { \"beta\" : null }}").channel, Channel::Beta);
    const ErrorCase cases[] = {
        {"{\"channel\": \"Stable\"}", "unknown variant `Stable`, expected `stable` or `beta` at line 1 column 20"},
        {"{\n  \"theme\": \"Dark\"\n}",
         "unknown variant `Dark`, expected one of `system`, `light`, `dark` at line 2 column 17"},
        {"{\"theme\": {\"Dark\": null}}",
         "unknown variant `Dark`, expected one of `system`, `light`, `dark` at line 1 column 17"},
        {"{\"theme\": {\"dark\": 1}}", "invalid type: integer `1`, expected unit at line 1 column 20"},
        {"{\"theme\": {\"dark\": null, \"x\": null}}", "expected value at line 1 column 23"},
        {"{\"theme\": {}}", "expected value at line 1 column 12"},
        {"{\"theme\": {1: null}}", "invalid type: integer `1`, expected variant identifier at line 1 column 12"},
        {"{\"theme\": null}", "expected value at line 1 column 11"},
        {"{\"theme\": 1}", "expected value at line 1 column 11"},
        {"{\"theme\": [\"dark\"]}", "expected value at line 1 column 11"},
    };
    // Unlike the command-argument decoder, the reader turns a theme that is null, a number, a
    // list, an empty map or a map with a second key into a plain `expected value` syntax error; a
    // non-string key is described as a wrong type, against a variant identifier.
    for (const auto& c : cases) EXPECT_EQ(settings_error(c.text), c.error) << "text: " << c.text;
}

TEST(JsonReader, ArrayFormOfRecords) {
    // Array form fills Settings by position, catalogUrl then channel; missing later elements keep
    // their defaults, so even [] reads as the default Settings.
    Settings s = parse_settings("[\"u\", \"beta\"]");
    EXPECT_EQ(s.catalogUrl, "u");
    EXPECT_EQ(s.channel, Channel::Beta);
    EXPECT_EQ(s.theme, Theme::System);
    EXPECT_EQ(parse_settings("[]"), Settings{});
    EXPECT_EQ(parse_activity_log("[]"), ActivityLogFile{});

    // The seven elements fill ActivityEntry in order; the null fifth element leaves version unset
    // and the lowercase words select the enumeration variants.
    const std::string entry7 = "[\"t\", \"p\", \"install\", \"failed\", null, \"s\", \"d\"]";
    ActivityLogFile log = parse_activity_log("{\"entries\": [" + entry7 + "]}");
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].outcome, ActivityOutcome::Failed);
    EXPECT_EQ(log.entries[0].version, std::nullopt);
    EXPECT_EQ(log.entries[0].details, "d");

    // An optional text of ActivityEntry still needs its element.
    EXPECT_EQ(error_of(parse_activity_log, "{\"entries\": [[\"t\", \"p\", \"install\", \"failed\", null, \"s\"]]}"),
              "invalid length 6, expected struct ActivityEntry with 7 elements at line 1 column 55");
    // An eighth element is reported as trailing characters at that element.
    EXPECT_EQ(
        error_of(parse_activity_log, "{\"entries\": [[\"t\", \"p\", \"install\", \"failed\", null, \"s\", null, 1]]}"),
        "trailing characters at line 1 column 63");
    // The marker has four members in array form, so two elements are too few.
    EXPECT_EQ(error_of(parse_install_marker, "[\"p\", \"1.0\"]"),
              "invalid length 2, expected struct BundleInstallStamp with 4 elements at line 1 column 12");
}

// Besides depth, skipped members are checked for form only: 1e999, out of range when read into a
// member, and a lone surrogate escape, refused in a string that is read, both pass when they are
// skipped.
TEST(JsonReader, SkippedValuesHaveNoNestingLimit) {
    std::string deep = std::string(5000, '[') + std::string(5000, ']');
    EXPECT_EQ(parse_settings("{\"x\": " + deep + ", \"theme\": \"dark\"}").theme, Theme::Dark);
    std::string deep_objects;
    // Each level opens an object with key a, so the value 1 sits 3000 objects deep and needs 3000
    // closing braces.
    for (int k = 0; k < 3000; ++k) deep_objects += "{\"a\":";
    deep_objects += "1";
    deep_objects += std::string(3000, '}');
    EXPECT_EQ(parse_settings("{\"x\": " + deep_objects + "}"), Settings{});
    // Skipped numbers are checked for form only.
    EXPECT_EQ(parse_settings("{\"x\": 1e999, \"y\": -0.5E-3, \"z\": \"\\udc00\"}"), Settings{});
}

TEST(JsonReader, StringsDecodeEscapes) {
    Settings s = parse_settings("{\"catalogUrl\": \"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00 é/\"}");
    // Each escape decodes to its character, the surrogate pair to one four-byte UTF-8 character
    // and the escaped slash to a plain slash; literal non-ASCII text is copied through unchanged.
    EXPECT_EQ(s.catalogUrl, "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80 \xC3\xA9/");
    // Bytes that are not UTF-8 inside a string are refused.
    EXPECT_EQ(settings_error("{\"catalogUrl\": \"a\xFF\"}"), "invalid unicode code point at line 1 column 19");
}

TEST(JsonReader, ErrorKeepsMessageAndPositionApart) {
    try {
        // The second line starts at the quote, so `"theme": ` covers columns 1 to 9 and the 7 at
        // column 10 is where the error is placed.
        parse_settings("{\n\"theme\": 7}");
        FAIL();
    } catch (const JsonError& e) {
        // reader_message holds only the reader's text, and message() adds ` at line L column C` to
        // it; this syntax error carries no cause.
        EXPECT_EQ(e.reader_message(), "expected value");
        EXPECT_EQ(e.line(), 2u);
        EXPECT_EQ(e.column(), 10u);
        EXPECT_EQ(e.message(), "expected value at line 2 column 10");
        EXPECT_EQ(e.cause(), nullptr);
    }
}

}  // namespace
}  // namespace qsp
