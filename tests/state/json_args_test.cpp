// Decoding one argument of a command call from the already parsed value.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "state/json.hpp"

namespace qsp {
namespace {

// Checks how one named argument of a command is taken from an already parsed Json value, and how a
// parsed value is described inside error messages. Each failing call goes through error_of, which
// turns the thrown exception into its text. A JsonError gets a `<JsonError> ` prefix, so a reading
// error can be told apart from any other Error. A call that returns normally yields `<no error>`.
// A missing key and a non-object argument give the same command-and-key message, while a present
// key of the wrong type is reported by describing the value that was found.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const JsonError& e) {
        return std::string("<JsonError> ") + e.what();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

// Builds the argument with the full reader, so each case starts from a parsed Json just as a
// command call does.
Json args(const char* text) { return Json::parse(text); }

TEST(JsonArgs, DescribeValues) {
    EXPECT_EQ(describe_json_value(Json(nullptr)), "null");
    EXPECT_EQ(describe_json_value(Json(true)), "boolean `true`");
    EXPECT_EQ(describe_json_value(Json(false)), "boolean `false`");
    EXPECT_EQ(describe_json_value(args("5")), "integer `5`");
    EXPECT_EQ(describe_json_value(args("-5")), "integer `-5`");
    EXPECT_EQ(describe_json_value(args("1.5")), "floating point `1.5`");
    // A whole float still keeps a fraction digit, so `1.0` and the integer `1` never describe
    // alike.
    EXPECT_EQ(describe_json_value(args("1.0")), "floating point `1.0`");
    // Large floats are written out in full rather than in exponent form: 1e21 becomes a 1,
    // twenty-one zeros and `.0`.
    EXPECT_EQ(describe_json_value(args("1e21")), "floating point `1000000000000000000000.0`");
    EXPECT_EQ(describe_json_value(args("\"x\"")), "string \"x\"");
    EXPECT_EQ(describe_json_value(Json("a\"b\\c\td\x01'\xC3\xA9")), "string \"a\\\"b\\\\c\\td\\u{1}'\xC3\xA9\"");
    EXPECT_EQ(describe_json_value(args("[1]")), "sequence");
    EXPECT_EQ(describe_json_value(args("{}")), "map");
}

TEST(JsonArgs, Strings) {
    EXPECT_EQ(decode_string_arg(args(R"({"pluginId":"p","x":1})"), "plugin_versions", "pluginId"), "p");
    EXPECT_EQ(error_of([] { decode_string_arg(args("{}"), "plugin_versions", "pluginId"); }),
              "command plugin_versions missing required key pluginId");
    // An array argument has no keys, so it is reported as a missing key rather than as a wrong
    // type.
    EXPECT_EQ(error_of([] { decode_string_arg(args("[]"), "plugin_versions", "pluginId"); }),
              "command plugin_versions missing required key pluginId");
    EXPECT_EQ(error_of([] { decode_string_arg(args(R"({"pluginId":null})"), "c", "pluginId"); }),
              "invalid type: null, expected a string");
    EXPECT_EQ(error_of([] { decode_string_arg(args(R"({"pluginId":7})"), "c", "pluginId"); }),
              "invalid type: integer `7`, expected a string");

    EXPECT_EQ(decode_optional_string_arg(args("{}"), "set_catalog_url", "url"), std::nullopt);
    // For the optional form, an absent key and an explicit null both give nullopt, while an empty
    // string counts as a present value.
    EXPECT_EQ(decode_optional_string_arg(args(R"({"url":null})"), "set_catalog_url", "url"), std::nullopt);
    EXPECT_EQ(decode_optional_string_arg(args(R"({"url":""})"), "set_catalog_url", "url"), "");
    EXPECT_EQ(error_of([] { decode_optional_string_arg(args(R"({"url":false})"), "c", "url"); }),
              "invalid type: boolean `false`, expected a string");
}

TEST(JsonArgs, Booleans) {
    EXPECT_TRUE(decode_bool_arg(args(R"({"enabled":true})"), "set_developer_mode", "enabled"));
    EXPECT_FALSE(decode_bool_arg(args(R"({"enabled":false})"), "set_developer_mode", "enabled"));
    EXPECT_EQ(error_of([] { decode_bool_arg(args(R"({"enabled":"true"})"), "set_developer_mode", "enabled"); }),
              "invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(error_of([] { decode_bool_arg(args("{}"), "set_developer_mode", "enabled"); }),
              "command set_developer_mode missing required key enabled");
}

TEST(JsonArgs, Enumerations) {
    EXPECT_EQ(parse_theme_arg(args(R"({"theme":"dark"})"), "set_theme", "theme"), Theme::Dark);
    // A variant may also be written as a map with one key whose value is null.
    EXPECT_EQ(parse_theme_arg(args(R"({"theme":{"light":null}})"), "set_theme", "theme"), Theme::Light);
    EXPECT_EQ(parse_channel_arg(args(R"({"channel":"beta"})"), "set_channel", "channel"), Channel::Beta);

    struct Case {
        const char* args;
        const char* error;
    };
    const Case theme_cases[] = {
        {R"({"theme":"Dark"})", "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
        {R"({"theme":{"Dark":null}})", "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
        {R"({})", "command set_theme missing required key theme"},
        {R"({"theme":null})", "invalid type: null, expected string or map"},
        {R"({"theme":3})", "invalid type: integer `3`, expected string or map"},
        {R"({"theme":true})", "invalid type: boolean `true`, expected string or map"},
        {R"({"theme":["dark"]})", "invalid type: sequence, expected string or map"},
        {R"({"theme":{}})", "invalid value: map, expected map with a single key"},
        {R"({"theme":{"dark":null,"light":null}})", "invalid value: map, expected map with a single key"},
        {R"({"theme":{"dark":1}})", "invalid type: integer `1`, expected unit"},
    };
    // The table covers each refusal in turn: a name that is not an exact lowercase variant, a
    // value that is neither string nor map, a map without exactly one key, and a single-key map
    // whose value is not null (`expected unit`).
    for (const auto& c : theme_cases)
        EXPECT_EQ(error_of([&] { parse_theme_arg(args(c.args), "set_theme", "theme"); }), c.error) << c.args;
    EXPECT_EQ(error_of([] { parse_channel_arg(args(R"({"channel":"Beta"})"), "set_channel", "channel"); }),
              "unknown variant `Beta`, expected `stable` or `beta`");
    EXPECT_EQ(error_of([] { parse_channel_arg(args("{}"), "set_channel", "channel"); }),
              "command set_channel missing required key channel");
}

TEST(JsonArgs, WordLookups) {
    EXPECT_EQ(theme_from_name("system"), Theme::System);
    EXPECT_EQ(channel_from_name("stable"), Channel::Stable);
    // Name lookups are exact: neither letter case nor surrounding spaces are folded.
    EXPECT_EQ(error_of([] { theme_from_name("SYSTEM"); }),
              "unknown variant `SYSTEM`, expected one of `system`, `light`, `dark`");
    EXPECT_EQ(error_of([] { channel_from_name(" beta"); }), "unknown variant ` beta`, expected `stable` or `beta`");
}

}  // namespace
}  // namespace qsp
