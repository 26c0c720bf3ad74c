#include "installer/plist.hpp"

#include <gtest/gtest.h>

#include "installer/plist_fixtures.hpp"
#include "lib/error.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {
namespace fs = std::filesystem;
using test::PlistForm;

TEST(Plist, AllThreeFormsGiveTheSameRoot) {
    const test::PlistMembers members = {
        {"CFBundleIdentifier", std::string("com.quelm.blur")},
        {"CFBundleShortVersionString", std::string(" 2.1 ")},
        {"Quote", std::string("say \"hi\" \\ now")},
        {"CFBundleVersion", 7L},
    };
    for (PlistForm form : {PlistForm::Binary, PlistForm::Xml, PlistForm::OpenStep}) {
        PlistRoot root = parse_plist(test::make_plist(members, form));
        SCOPED_TRACE(static_cast<int>(form));
        EXPECT_TRUE(root.is_dict);
        EXPECT_EQ(root.string_value("CFBundleIdentifier"), "com.quelm.blur");
        EXPECT_EQ(root.string_value("CFBundleShortVersionString"), " 2.1 ");
        EXPECT_EQ(root.string_value("Quote"), "say \"hi\" \\ now");
        EXPECT_TRUE(root.has("CFBundleVersion"));
        EXPECT_EQ(root.string_value("CFBundleVersion"), std::nullopt);
        EXPECT_FALSE(root.has("Missing"));
    }
}

TEST(Plist, OldTextForm) {
    PlistRoot r = parse_openstep_plist(R"(/* comment */ {
        CFBundleIdentifier = com.quelm.x-y_z;   // a bare string
        Escapes = "a\nb\t\101\U00e9";
        Nested = { inner = ( 1, "two", <0fAB 12>, { k = v; } , ); };
        Data = <deadbeef>;
        Empty = ();
        Last = "no semicolon"
    })");
    EXPECT_TRUE(r.is_dict);
    EXPECT_EQ(r.string_value("CFBundleIdentifier"), "com.quelm.x-y_z");
    EXPECT_EQ(r.string_value("Escapes"), "a\nb\tA\xC3\xA9");
    EXPECT_TRUE(r.has("Nested"));
    EXPECT_EQ(r.string_value("Nested"), std::nullopt);
    EXPECT_EQ(r.string_value("Data"), std::nullopt);
    EXPECT_EQ(r.string_value("Last"), "no semicolon");

    // The "strings" form: a dictionary without braces.
    PlistRoot s = parse_openstep_plist("CFBundleIdentifier = \"com.a\";\nX = y;\n");
    EXPECT_TRUE(s.is_dict);
    EXPECT_EQ(s.string_value("CFBundleIdentifier"), "com.a");

    // Roots that are not dictionaries.
    EXPECT_FALSE(parse_openstep_plist("(a, b)").is_dict);
    EXPECT_FALSE(parse_openstep_plist("\"just text\"").is_dict);
}

TEST(Plist, MalformedInputIsAnErrorNeverACrash) {
    const std::string bad[] = {
        "",
        "   ",
        "{ a = b; ",
        "{ a = \"open; }",
        "{ a b; }",
        "{ a = b; } trailing",
        "{ a = <xyz>; }",
        "/* never closed",
        std::string(100000, '(') ,
        std::string(100000, '{'),
        "bplist00 not really",
        "<?xml version=\"1.0\"?><plist><dict><key>a</key>",
    };
    for (const std::string& text : bad) {
        EXPECT_THROW(parse_plist(text), Error) << text.substr(0, 40);
    }
}

TEST(Plist, FileReading) {
    fs::path dir = test::make_temp_dir("plist");
    test::write_file(dir / "Info.plist",
                     test::make_plist({{"CFBundleIdentifier", std::string("com.q")}}, PlistForm::Xml));
    EXPECT_EQ(read_plist_file(dir / "Info.plist").string_value("CFBundleIdentifier"), "com.q");

    // Larger than the 8 KiB buffer.
    std::string big = "{ Pad = \"" + std::string(50000, 'p') + "\"; CFBundleIdentifier = com.big; }";
    test::write_file(dir / "big.plist", big);
    EXPECT_EQ(read_plist_file(dir / "big.plist").string_value("CFBundleIdentifier"), "com.big");

    EXPECT_THROW(read_plist_file(dir / "missing.plist"), Error);
    EXPECT_THROW(read_plist_file(dir), Error);

    // A huge file is refused without being loaded whole.
    test::write_file(dir / "huge.plist", "");
    fs::resize_file(dir / "huge.plist", MAX_PLIST_BYTES + 1);
    EXPECT_THROW(read_plist_file(dir / "huge.plist"), Error);
}

}  // namespace
}  // namespace qsp
