// The page's font stacks read from its style sheets, and the sheet that
// declares them again without the families a system lacks.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "shell/font_stacks.hpp"

namespace qsp {
namespace {

TEST(FontStacks, FamiliesAreReadAsWrittenAndAsNamed) {
    struct Case {
        std::string value;
        std::vector<FontStackFamily> families;
    };
    const Case cases[] = {
        {R"(-apple-system, BlinkMacSystemFont, "Segoe UI", Inter, system-ui, sans-serif)",
         {{"-apple-system", "-apple-system", false},
          {"BlinkMacSystemFont", "BlinkMacSystemFont", false},
          {"\"Segoe UI\"", "Segoe UI", true},
          {"Inter", "Inter", false},
          {"system-ui", "system-ui", false},
          {"sans-serif", "sans-serif", false}}},
        // Commas and quotes inside strings; both kinds of quote.
        {R"('a, b' , "c\"d",'it''s')", {{"'a, b'", "a, b", true}, {R"("c\"d")", "c\"d", true}, {"'it''s'", "", true}}},
        // Hex escapes, with the one space that may end them; an escaped
        // line break is nothing.
        {"\"\\41 bc\", \"\\4e2d\\6587\", \"x\\\ny\"",
         {{"\"\\41 bc\"", "Abc", true}, {"\"\\4e2d\\6587\"", "中文", true}, {"\"x\\\ny\"", "xy", true}}},
        // Unquoted words are joined by one space; empty items drop out.
        {" Segoe \t  UI ,, monospace ,", {{"Segoe \t  UI", "Segoe UI", false}, {"monospace", "monospace", false}}},
        // Names are kept byte for byte: Cyrillic, CJK, emoji, a decomposed é.
        {"\"Контраст\", 日本語 ゴシック, \"😀 Emoji\", \"Cafe\xcc\x81\"",
         {{"\"Контраст\"", "Контраст", true},
          {"日本語 ゴシック", "日本語 ゴシック", false},
          {"\"😀 Emoji\"", "😀 Emoji", true},
          {"\"Cafe\xcc\x81\"", "Cafe\xcc\x81", true}}},
        // What cannot be read for certain has no name.
        {R"(\31 0px, "a" b, "open)", {{"\\31 0px", "", false}, {"\"a\" b", "", true}, {"\"open", "", true}}},
        // An escape at the very end still ends the last item.
        {"a, b\\", {{"a", "a", false}, {"b\\", "", false}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<FontStackFamily> got = parse_font_stack(c.value);
        ASSERT_EQ(got.size(), c.families.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].written, c.families[i].written);
            EXPECT_EQ(got[i].name, c.families[i].name);
            EXPECT_EQ(got[i].quoted, c.families[i].quoted);
        }
    }
}

TEST(FontStacks, TheFirstDeclarationOfAPropertyGivesItsValue) {
    // As the page's style framework writes its theme: minified, in a layer.
    const std::string css =
        R"(/*! a header --font-sans: not this; */@layer theme{:root,:host{--font-sans:-apple-system, "Segoe UI;x", )"
        R"(sans-serif;--font-mono:ui-monospace, monospace}}body{font-family:var(--font-sans)})";
    EXPECT_EQ(custom_property_value(css, "--font-sans"), R"(-apple-system, "Segoe UI;x", sans-serif)");
    EXPECT_EQ(custom_property_value(css, "--font-mono"), "ui-monospace, monospace");
    EXPECT_EQ(custom_property_value(css, "--font-serif"), std::nullopt);

    struct Case {
        std::string css;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"a{color:red;--font-sans : a , b ;}", "a , b"},
        {"a{--font-sans:a!important;--font-sans:b}", "a"},
        {"a{--font-sans-wide:x;--font-sans:y}", "y"},
        {"a{b:var(--font-sans);c:\"--font-sans:no\"}", std::nullopt},
        {"a{--font-sans:url(x;y) z}", "url(x;y) z"},
        {"a{--font-sans:unfinished", "unfinished"},
        {"--font-sans:top", "top"},
        {"a{--font-sans:}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.css);
        EXPECT_EQ(custom_property_value(c.css, "--font-sans"), c.value);
    }
}

TEST(FontStacks, TheSheetLeavesOutWhatTheSystemLacks) {
    const std::vector<std::string> sheets = {
        "x{--font-mono:ui-monospace, Menlo, \"DejaVu Sans Mono\", monospace}",
        ":root{--font-sans:-apple-system, \"Segoe UI\", Inter, sans-serif;--font-mono:ignored}",
    };
    const std::string_view names[] = {"--font-sans", "--font-mono", "--font-serif"};
    const std::set<std::string> missing = {"-apple-system", "Segoe UI", "ui-monospace", "Menlo"};
    std::vector<std::string> asked;
    auto usable = [&](const FontStackFamily& f) {
        asked.push_back(f.name);
        return missing.count(f.name) == 0;
    };
    EXPECT_EQ(trimmed_font_stacks_sheet(sheets, names, usable),
              ":root {\n"
              "  --font-sans: Inter, sans-serif !important;\n"
              "  --font-mono: \"DejaVu Sans Mono\", monospace !important;\n"
              "}\n");
    // The last family is never asked about: it always stays.
    EXPECT_EQ(asked, (std::vector<std::string>{"-apple-system", "Segoe UI", "Inter", "ui-monospace", "Menlo",
                                               "DejaVu Sans Mono"}));
}

TEST(FontStacks, ALastFamilyAndUnreadableNamesStay) {
    const std::string_view names[] = {"--font-sans"};
    auto nothing_usable = [](const FontStackFamily&) { return false; };
    const std::vector<std::string> all_missing = {"a{--font-sans:A, B, C}"};
    EXPECT_EQ(trimmed_font_stacks_sheet(all_missing, names, nothing_usable),
              ":root {\n  --font-sans: C !important;\n}\n");
    const std::vector<std::string> unreadable = {R"(a{--font-sans:A, \42, "b" c, C})"};
    EXPECT_EQ(trimmed_font_stacks_sheet(unreadable, names, nothing_usable),
              ":root {\n  --font-sans: \\42, \"b\" c, C !important;\n}\n");
    // Nothing to leave out, one family, or no declaration: no sheet.
    auto all_usable = [](const FontStackFamily&) { return true; };
    struct Case {
        std::string css;
        FontFamilyCheck usable;
    };
    const Case cases[] = {{"a{--font-sans:A, B}", all_usable},
                          {"a{--font-sans:A}", nothing_usable},
                          {"a{--font-mono:A, B}", nothing_usable},
                          {"", nothing_usable}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.css);
        const std::vector<std::string> sheets = {c.css};
        EXPECT_EQ(trimmed_font_stacks_sheet(sheets, names, c.usable), "");
    }
}

}  // namespace
}  // namespace qsp
