/*
 * Tests the property-list reader the bundle checks rely on. parse_plist accepts raw bytes in
 * binary, XML or old text form and yields a PlistRoot, which is read here through is_dict,
 * members, has and string_value. parse_openstep_plist reads the text form directly, and
 * read_plist_file loads a list from disk. Inputs come from the library's writer via
 * test::make_plist, from binary lists built byte by byte (RawBinary and the fixtures'
 * binary_plist), and from literal strings. Failures are checked through Error messages, which must
 * stay UTF-8, start with a prefix for their form, and include refusals of nesting deeper than 256,
 * even on a small stack.
 */
#include "installer/plist.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <vector>

#include "installer/plist_fixtures.hpp"
#include "base/error.hpp"
#include "platform/stack_thread.hpp"
#include "platform/unicode.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {
namespace fs = std::filesystem;
using test::PlistForm;

// The same four members are written in each form. String values come back unchanged: spaces are
// kept, and quotes and backslashes are unescaped. An integer member is present but has no string
// value.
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

// Keys and texts in Cyrillic, CJK, an emoji (a surrogate pair in a binary
// list's UTF-16) and both normalisation forms of one name come back byte for
// byte in every form, whatever the process's locale: two keys that differ
// only in normalisation stay two.
TEST(Plist, NonLatinTextsAreKeptByteForByteInEveryForm) {
    const std::string texts[] = {"\xD0\x9A\xD0\xBE\xD0\xBD\xD1\x82\xD1\x80\xD0\xB0\xD1\x81\xD1\x82",  // Контраст
                                 "\xE6\xBC\xA2\xE5\xAD\x97",                                          // 漢字
                                 "\xF0\x9F\x8E\xA8",                                                  // U+1F3A8
                                 "Zo\xC3\xAB",                                                        // NFC
                                 "Zoe\xCC\x88"};                                                      // NFD
    test::PlistMembers members;
    for (const std::string& t : texts) members[t] = "com.example." + t;
    // The process locale is switched to each of these in turn and then restored; a locale the
    // system lacks is skipped rather than failed.
    for (const char* locale : {"C", "C.UTF-8"}) {
        const std::string saved = std::setlocale(LC_ALL, nullptr);
        if (std::setlocale(LC_ALL, locale) == nullptr) continue;
        for (PlistForm form : {PlistForm::Binary, PlistForm::Xml, PlistForm::OpenStep}) {
            SCOPED_TRACE(std::string(locale) + ", form " + std::to_string(static_cast<int>(form)));
            const PlistRoot root = parse_plist(test::make_plist(members, form));
            // An equal member count shows that the NFC and NFD keys were not merged into one.
            EXPECT_EQ(root.members.size(), std::size(texts));
            for (const std::string& t : texts) EXPECT_EQ(root.string_value(t), "com.example." + t);
        }
        std::setlocale(LC_ALL, saved.c_str());
    }
}

// The old text form is covered in full: comments of both kinds, a bare string with - and _, and
// escapes (octal 101 becomes A, and U00e9 becomes the UTF-8 for é). It also covers nested
// dictionaries and arrays with a trailing comma, hex data in angle brackets, and a last entry with
// no semicolon.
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

// Each input must throw Error instead of crashing. They cover empty and blank text, unterminated
// dictionaries, strings and comments, a missing '=', trailing text, bad data digits, long runs of
// opening brackets, a fake binary header, and an unclosed XML list.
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
        std::string(100000, '('),
        std::string(100000, '{'),
        "bplist00 not really",
        "<?xml version=\"1.0\"?><plist><dict><key>a</key>",
    };
    for (const std::string& text : bad) {
        EXPECT_THROW(parse_plist(text), Error) << text.substr(0, 40);
    }
}

// Texts with a NUL inside, in each form: the library's own text getters
// end the process on such a value, so none may reach them.
TEST(Plist, ATextWithANulIsAnErrorInEveryForm) {
    using namespace std::string_literals;
    using test::binary_plist;
    const std::string xml_head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    // The cases cover keys and values, ASCII and UTF-16 binary strings, raw NUL bytes and NUL
    // character references in decimal, hex and zero-padded hex in XML, and both escaped and raw
    // NUL in the text form. The s suffix keeps each NUL inside its literal.
    const std::pair<const char*, std::string> cases[] = {
        {"binary, UTF-16 key", binary_plist({{u"CFBundle\u00e9\u0000x"s, "v"s}})},
        {"binary, UTF-16 value", binary_plist({{"CFBundleIdentifier"s, u"com.\u00e9\u0000b"s}})},
        {"binary, ASCII value", binary_plist({{"CFBundleIdentifier"s, "com.a\0b"s}})},
        {"binary, ASCII key", binary_plist({{"CFBundleIdentifier\0x"s, "v"s}})},
        {"XML, raw NUL in a string",
         xml_head + "<key>CFBundleIdentifier</key><string>com.a\0b</string></dict></plist>"s},
        {"XML, raw NUL in a key", xml_head + "<key>CFBundleIdentifier\0x</key><string>com.ab</string></dict></plist>"s},
        {"XML, NUL as a character reference",
         xml_head + "<key>CFBundleIdentifier</key><string>a&#0;b&#x0;c&#x00000;</string></dict></plist>"},
        {"XML, NUL reference in a key", xml_head + "<key>K&#x0000;</key><string>v</string></dict></plist>"},
        {"text, escaped NUL", "{ CFBundleIdentifier = \"com.a\\0b\"; }"},
        {"text, raw NUL", "{ CFBundleIdentifier = \"com.a\0b\"; }"s},
    };
    for (const auto& [label, bytes] : cases) {
        EXPECT_THROW(parse_plist(bytes), Error) << label;
    }
}

// A UTF-8 byte order mark, even followed by whitespace, must not stop the bytes from being
// recognised as XML.
TEST(Plist, XmlAfterAByteOrderMark) {
    const std::string xml = test::make_plist({{"CFBundleIdentifier", std::string("com.q")}}, PlistForm::Xml);
    for (const std::string& bytes : {"\xEF\xBB\xBF" + xml, "\xEF\xBB\xBF\n  " + xml}) {
        PlistRoot root = parse_plist(bytes);
        EXPECT_TRUE(root.is_dict);
        EXPECT_EQ(root.string_value("CFBundleIdentifier"), "com.q");
    }
}

// A message may be written into a JSON reply: it never carries a raw input
// byte that is not UTF-8, and neither does a text read from the list.
TEST(Plist, MessagesAndTextsAreAlwaysUtf8) {
    // These bytes are a UTF-16 byte order mark followed by a UTF-16 "<?xml". They are not taken as
    // XML, so the text parser rejects the very first byte.
    const std::string utf16_xml = std::string("\xFF\xFE<\0?\0x\0m\0l\0", 12);
    // A byte that is not printable ASCII is named in hex rather than copied, while a stray
    // punctuation character is quoted. Offsets count bytes: in "{ a = ;" the ';' is at offset 6.
    const std::pair<std::string, std::string> failures[] = {
        {utf16_xml, "Invalid text property list at offset 0: unexpected byte 0xFF"},
        {"{ a = \x80; }", "Invalid text property list at offset 6: unexpected byte 0x80"},
        {"{ a = ;", "Invalid text property list at offset 6: unexpected character ';'"},
        {"{ a = \x01 }", "Invalid text property list at offset 6: unexpected byte 0x01"},
    };
    for (const auto& [bytes, message] : failures) {
        try {
            parse_plist(bytes);
            ADD_FAILURE() << "parsed: " << message;
        } catch (const Error& e) {
            EXPECT_EQ(e.full(), message);
            EXPECT_TRUE(utf8_is_valid(e.full()));
        }
    }
    using namespace std::string_literals;
    // Binary strings are decoded to UTF-8, with each bad unit replaced by U+FFFD. That applies to
    // bytes above 0x7F in ASCII-marked keys and values, and to a lone high surrogate in UTF-16;
    // the é around it survives.
    PlistRoot root =
        parse_plist(test::binary_plist({{"Id"s, "com.\xE9t\xE9"s}, {"K\xFF"s, "v"s}, {"Wide"s, u"\u00e9\xD800x"s}}));
    EXPECT_EQ(root.string_value("Id"), "com.\xEF\xBF\xBDt\xEF\xBF\xBD");
    EXPECT_EQ(root.string_value("K\xEF\xBF\xBD"), "v");
    EXPECT_EQ(root.string_value("Wide"), "\xC3\xA9\xEF\xBF\xBDx");
}

// A binary list from whole objects (marker bytes included), with one-byte
// offsets and references; the trailer fields can be overridden.
struct RawBinary {
    explicit RawBinary(std::vector<std::string> objects_ = {}) : objects(std::move(objects_)) {}

    // Each string is one whole object, marker included, and its index in the vector is the number
    // that references use.
    std::vector<std::string> objects;
    unsigned offset_size = 1;
    unsigned ref_size = 1;
    // When unset, the real number of objects is written; setting it lets a test state a wrong
    // count.
    std::optional<std::uint64_t> count;
    // This is the index of the root object in the offset table.
    std::uint64_t top = 0;
    // When unset, the real position of the offset table is written.
    std::optional<std::uint64_t> table;

    // The layout is the header, the objects in order, the offset table, and then a 32-byte
    // trailer. The trailer holds six zero bytes, the two sizes, and then the count, top and table,
    // each as an 8-byte big-endian number. Each offset is cut to offset_size bytes, so a one-byte
    // size works only while every object starts below 256.
    std::string bytes() const {
        std::string out = "bplist00";
        std::vector<std::uint64_t> offsets;
        for (const std::string& o : objects) {
            offsets.push_back(out.size());
            out += o;
        }
        const std::uint64_t table_at = out.size();
        for (std::uint64_t off : offsets)
            for (int i = static_cast<int>(offset_size) - 1; i >= 0; --i)
                out.push_back(static_cast<char>(off >> (8 * i)));
        out.append(6, '\0');
        out.push_back(static_cast<char>(offset_size));
        out.push_back(static_cast<char>(ref_size));
        for (std::uint64_t v : {count.value_or(objects.size()), top, table.value_or(table_at)})
            for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
        return out;
    }
};

// The library writes nested containers, every scalar kind, a long string and non-ASCII strings.
// Only the six top-level members count, and only string members yield a string value.
TEST(Plist, BinaryListsOfEveryValueKind) {
    // Written by the library: nested containers, every scalar kind, long and
    // non-ASCII texts (stored as UTF-16).
    plist_t dict = plist_new_dict();
    plist_t inner = plist_new_dict();
    plist_dict_set_item(inner, "deep", plist_new_string("x"));
    plist_t array = plist_new_array();
    plist_array_append_item(array, plist_new_real(1.5));
    plist_array_append_item(array, plist_new_bool(1));
    plist_array_append_item(array, plist_new_data("\0\1\2", 3));
    plist_array_append_item(array, plist_new_date(100, 0));
    plist_array_append_item(array, plist_new_uid(7));
    plist_array_append_item(array, plist_copy(inner));
    plist_dict_set_item(dict, "Array", array);
    plist_dict_set_item(dict, "Inner", inner);
    plist_dict_set_item(dict, "Big", plist_new_uint(1ull << 40));
    const std::string long_text(300, 'L');
    plist_dict_set_item(dict, "Long", plist_new_string(long_text.c_str()));
    plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string("com.zo\xC3\xAB.\xE2\x82\xAC"));
    plist_dict_set_item(dict, "Caf\xC3\xA9", plist_new_string("key is UTF-16"));
    char* data = nullptr;
    uint32_t len = 0;
    plist_to_bin(dict, &data, &len);
    const std::string bytes(data, len);
    std::free(data);
    plist_free(dict);

    PlistRoot root = parse_plist(bytes);
    EXPECT_TRUE(root.is_dict);
    EXPECT_EQ(root.members.size(), 6u);
    EXPECT_EQ(root.string_value("CFBundleIdentifier"), "com.zo\xC3\xAB.\xE2\x82\xAC");
    EXPECT_EQ(root.string_value("Long"), long_text);
    EXPECT_EQ(root.string_value("Caf\xC3\xA9"), "key is UTF-16");
    for (const char* k : {"Array", "Inner", "Big"}) {
        EXPECT_TRUE(root.has(k)) << k;
        EXPECT_EQ(root.string_value(k), std::nullopt) << k;
    }

    // A root that is not a dictionary; one object shared by two parents.
    EXPECT_FALSE(parse_plist(RawBinary{{"\x51x"}}.bytes()).is_dict);
    // Object 0 is a two-member dictionary whose keys a and b (objects 1 and 2) both refer to
    // object 3, an array holding object 4. Meeting the same object twice must not be mistaken for
    // a cycle.
    RawBinary shared{{"\xD2\x01\x02\x03\x03",
                      "\x51"
                      "a",
                      "\x51"
                      "b",
                      "\xA1\x04", "\x09"}};
    EXPECT_TRUE(parse_plist(shared.bytes()).has("a"));
}

// The good list is a root dictionary mapping id to com, with one-byte sizes. Each case breaks
// exactly one thing, and every failure must carry the binary prefix.
TEST(Plist, DamagedBinaryListsAreErrors) {
    const RawBinary good{{"\xD1\x01\x02", "\x52id",
                          "\x53"
                          "com"}};
    ASSERT_EQ(parse_plist(good.bytes()).string_value("id"), "com");
    // The good list with one field of its trailer changed.
    const auto changed = [&good](auto field, auto value) {
        RawBinary r = good;
        r.*field = value;
        return r.bytes();
    };
    struct Case {
        const char* label;
        std::string bytes;
    };
    // In the self-reference cases, the dictionary's value refers to object 0 (itself) and the
    // array refers to object 2 (itself). "Table inside the header" points the offset table at byte
    // 4, within the 8-byte "bplist00".
    std::vector<Case> cases = {
        {"only the header", "bplist00"},
        {"cut short", good.bytes().substr(0, good.bytes().size() - 1)},
        {"offset size 0", changed(&RawBinary::offset_size, 0u)},
        {"reference size 9", changed(&RawBinary::ref_size, 9u)},
        {"no objects", changed(&RawBinary::count, std::uint64_t{0})},
        {"huge object count", changed(&RawBinary::count, ~std::uint64_t{0})},
        {"top out of range", changed(&RawBinary::top, std::uint64_t{3})},
        {"table beyond the end", changed(&RawBinary::table, std::uint64_t{1} << 62)},
        {"table inside the header", changed(&RawBinary::table, std::uint64_t{4})},
        {"reference out of range", RawBinary{{"\xD1\x01\x07", "\x52id",
                                              "\x53"
                                              "com"}}
                                       .bytes()},
        {"text longer than the file", RawBinary{{"\xD1\x01\x02", "\x52id",
                                                 "\x5F\x13\xFF\xFF"
                                                 "com"}}
                                          .bytes()},
        {"length with a bad integer", RawBinary{{"\xD1\x01\x02", "\x52id", "\x5F\x23\x00"}}.bytes()},
        {"UTF-16 text past the end", RawBinary{{"\xD1\x01\x02", "\x52id",
                                                "\x6E\x00"
                                                "a"}}
                                         .bytes()},
        {"key that is not a text", RawBinary{{"\xD1\x01\x02", "\x10\x05",
                                              "\x53"
                                              "com"}}
                                       .bytes()},
        {"array that holds itself", RawBinary{{"\xD1\x01\x02", "\x52id", "\xA1\x02"}}.bytes()},
        {"dictionary that holds itself", RawBinary{{std::string("\xD1\x01\x00", 3), "\x52id"}}.bytes()},
        {"unknown type", RawBinary{{"\xD1\x01\x02", "\x52id", "\x70"}}.bytes()},
        {"integer too wide", RawBinary{{"\xD1\x01\x02", "\x52id", "\x15" + std::string(32, '\1')}}.bytes()},
        {"bad simple value", RawBinary{{"\xD1\x01\x02", "\x52id", "\x03"}}.bytes()},
    };
    // Arrays nested deeper than any real list.
    RawBinary deep;
    // Two-byte sizes are needed because 300 arrays plus one leaf make 301 objects, more than one
    // byte can number.
    deep.ref_size = 2;
    deep.offset_size = 2;
    for (int i = 1; i <= 300; ++i)
        deep.objects.push_back(std::string("\xA1") + static_cast<char>(i >> 8) + static_cast<char>(i & 0xFF));
    deep.objects.push_back("\x09");
    cases.push_back({"nested too deeply", deep.bytes()});
    for (const Case& c : cases) {
        try {
            parse_plist(c.bytes);
            ADD_FAILURE() << c.label << ": parsed";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Invalid binary property list: ", 0), 0u)
                << c.label << ": " << e.what();
        }
    }
}

// The binary form of the same list as test::deep_xml_plist: one array per
// level, two-byte offsets and references.
std::string deep_binary_plist(int depth) {
    // Builds a two-byte big-endian reference to object i.
    const auto ref = [](int i) { return std::string{static_cast<char>(i >> 8), static_cast<char>(i & 0xFF)}; };
    RawBinary deep;
    deep.ref_size = 2;
    deep.offset_size = 2;
    // Object 0 is the root dictionary, with keys at objects 1 and 2 and values at objects 3 and 4.
    deep.objects = {"\xD2" + ref(1) + ref(2) + ref(3) + ref(4), test::binary_text(std::string("CFBundleIdentifier")),
                    test::binary_text(std::string("Deep")), test::binary_text(std::string("com.example.deep"))};
    // Object 4 is at depth 1, each next one a level deeper.
    for (int k = 4; k < depth + 3; ++k) deep.objects.push_back("\xA1" + ref(k + 1));
    deep.objects.push_back(test::binary_text(std::string("x")));
    return deep.bytes();
}

// The same in the old text form.
std::string deep_text_plist(int depth) {
    // Wraps x in depth-1 brackets to match the XML levels, so depth 3 gives ((x)).
    return "{ CFBundleIdentifier = com.example.deep; Deep = " + std::string(depth - 1, '(') + "x" +
           std::string(depth - 1, ')') + "; }";
}

// Values nested 256 deep are read in every form, and one level more is
// refused before any library sees the list; in XML, markup that nests
// nothing (comments, processing instructions, CDATA, quoted attributes,
// empty elements, a document type) neither counts nor hides a level.
TEST(Plist, NestingDeeperThan256IsRefusedInEveryForm) {
    struct Case {
        const char* label;
        std::function<std::string(int)> make;
        std::string refusal;  // the message's start; it ends "nested too deeply"
    };
    const std::string xml = "Invalid XML property list: values are nested too deeply";
    // Returns a maker that wraps each level in the given opening and closing markup, for use as a
    // case's make function.
    const auto xml_with = [](std::string open, std::string close, std::string prolog = "") {
        return [=](int depth) { return test::deep_xml_plist(depth, open, close, prolog); };
    };
    const Case cases[] = {
        {"binary", deep_binary_plist, "Invalid binary property list: "},
        {"text", deep_text_plist, "Invalid text property list at offset "},
        {"XML arrays", xml_with("<array>", "</array>"), xml},
        {"XML dictionaries", xml_with("<dict><key>k</key>", "</dict>"), xml},
        {"XML closing tags with blanks", xml_with("<array >", "</array\n>"), xml},
        {"XML empty containers beside each level", xml_with("<array><array/><dict/><array /><dict />", "</array>"),
         xml},
        {"XML comment hiding a closing tag", xml_with("<array><!-- </array> -->", "</array>"), xml},
        {"XML comment hiding an opening tag", xml_with("<array><!-- <array> -->", "</array>"), xml},
        {"XML processing instruction with a quoted end", xml_with("<array><?pi \"?></array>\" ?>", "</array>"), xml},
        {"XML CDATA hiding a closing tag", xml_with("<array><string><![CDATA[</array>]]></string>", "</array>"), xml},
        {"XML attribute hiding a closing tag", xml_with("<array a=\"></array>\">", "</array>"), xml},
        {"XML document type hiding a closing tag",
         xml_with("<array>", "</array>", "<!DOCTYPE plist [ <!ENTITY e \"</array>]>\"> ]>\n"), xml},
    };
    // Depth 256 must parse and keep the identifier readable. Depth 257 must fail with the form's
    // prefix and the shared ending.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PlistRoot root;
        ASSERT_NO_THROW(root = parse_plist(c.make(256)));
        EXPECT_EQ(root.string_value("CFBundleIdentifier"), "com.example.deep");
        EXPECT_TRUE(root.has("Deep"));
        try {
            parse_plist(c.make(257));
            ADD_FAILURE() << "parsed";
        } catch (const Error& e) {
            const std::string message = e.full();
            EXPECT_EQ(message.rfind(c.refusal, 0), 0u) << message;
            EXPECT_TRUE(message.ends_with("nested too deeply")) << message;
        }
    }
}

// Deep lists on a thread with a small stack (the Windows default for a
// worker is 2 MiB, and 256 KiB is far less): each is refused, none ends the
// process. An XML list of 9,000 opening tags fits the size limit, and the
// XML library, given it, would free the 9,000 levels it built when it met
// the end of the text; one nested 180,000 deep is refused for its size.
TEST(Plist, DeepListsAreRefusedOnASmallStack) {
    // Nine thousand arrays that are never closed stay under the size limit, so it is the depth
    // check that must refuse them.
    std::string unclosed = "<?xml version=\"1.0\"?><plist><dict><key>Deep</key>";
    for (int i = 0; i < 9000; ++i) unclosed += "<array>";
    ASSERT_LE(unclosed.size(), MAX_PLIST_BYTES);
    // The text case's brackets begin at byte 48, after "{ CFBundleIdentifier = com.example.deep;
    // Deep = ", so offset 304 is bracket 257. That is the first value deeper than 256.
    const std::pair<std::string, std::string> cases[] = {
        {unclosed, "Invalid XML property list: values are nested too deeply"},
        {test::deep_xml_plist(180000), "The property list is too large"},
        {deep_text_plist(60000), "Invalid text property list at offset 304: values are nested too deeply"},
        {deep_binary_plist(5000), "Invalid binary property list: objects are nested too deeply"},
    };
    for (const auto& [bytes, message] : cases) {
        std::string got = "<parsed>";
        // The parse runs on a thread with a 256 KiB stack, and anything that escapes it is
        // captured in failure. Each case must end with its Error message, not "<parsed>" and not
        // an escaped exception.
        std::exception_ptr failure = run_on_thread_with_stack(256 * 1024, [&] {
            try {
                parse_plist(bytes);
            } catch (const Error& e) {
                got = e.full();
            }
        });
        EXPECT_FALSE(failure);
        EXPECT_EQ(got, message);
    }
}

// read_plist_file reads a whole file, even one larger than its buffer, and throws for a missing
// path or a folder.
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
