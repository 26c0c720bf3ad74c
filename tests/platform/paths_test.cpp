/*
 * Tests the string-level path helpers. It covers the winpath functions join, is_absolute,
 * parse_prefix, parent and file_name, which follow Windows rules whatever the host is, along with
 * UTF-8 validation and lossy repair, UTF-16 to UTF-8 conversion, native_join, path_from_utf8 and
 * path_display. Most checks run over tables of cases, and each failure message names the input
 * that failed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/paths.hpp"

namespace qsp {
namespace {

// One winpath::join case: the base, the component added to it, and the expected result.
struct JoinCase {
    const char* base;
    const char* component;
    const char* joined;
};

TEST(WinPath, JoinFollowsWindowsRules) {
    // A separator is added only when the base does not already end in one. The added separator is
    // always a backslash, even after a forward-slash base, so "C:/Plugins" + "a" gives
    // "C:/Plugins\a". An empty base returns the component unchanged, and an empty component leaves
    // a trailing backslash.
    const JoinCase cases[] = {
        {R"(C:\Plugins)", "a.ofx.bundle", R"(C:\Plugins\a.ofx.bundle)"},
        {R"(C:\Plugins\)", "a.ofx.bundle", R"(C:\Plugins\a.ofx.bundle)"},
        {"C:/Plugins/", "a.ofx.bundle", "C:/Plugins/a.ofx.bundle"},
        {"C:/Plugins", "a.ofx.bundle", R"(C:/Plugins\a.ofx.bundle)"},
        {"", "a.json", "a.json"},
        {"C:", "a.json", "C:a.json"},  // a bare drive takes no separator
        {R"(C:\catalog)", "", R"(C:\catalog\)"},
        {R"(C:\catalog)", "icons/a.png", R"(C:\catalog\icons/a.png)"},
        // A component with a root keeps only the base's prefix.
        {R"(C:\catalog\sub)", R"(\a.png)", R"(C:\a.png)"},
        {R"(\\server\share\x)", R"(\a.png)", R"(\\server\share\a.png)"},
        {"catalog", R"(\a.png)", R"(\a.png)"},
        // A component with a prefix of its own, or absolute, replaces the base.
        {R"(C:\catalog)", "D:notes.txt", "D:notes.txt"},
        {R"(C:\catalog)", R"(D:\x)", R"(D:\x)"},
        {R"(C:\catalog)", R"(\\server\share\a.png)", R"(\\server\share\a.png)"},
        {R"(C:\catalog)", R"(\\?\C:\x)", R"(\\?\C:\x)"},
        // Nothing is normalised or trimmed.
        {R"(C:\a\..\b )", " c", R"(C:\a\..\b \ c)"},
        {R"(\\server\share)", "x", R"(\\server\share\x)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(winpath::join(c.base, c.component), c.joined) << c.base << " + " << c.component;
}

TEST(WinPath, AbsolutePathsAndPrefixes) {
    // Absolute needs a disk prefix followed by a root, or a UNC, verbatim or device prefix.
    // Drive-relative "C:a.png", rooted "\a.png" and "/a.png" are not absolute. "1:\x" is rejected
    // because the drive must be a letter.
    const std::pair<const char*, bool> cases[] = {
        {R"(C:\plugins)", true},
        {"C:/plugins", true},
        {"c:\\", true},
        {R"(\\server\share\a.png)", true},
        {"//server/share/a.png", true},
        {R"(\\server\share)", true},
        {R"(\\?\C:\x)", true},
        {R"(\\?\UNC\server\share\x)", true},
        {R"(\\?\Volume{123}\x)", true},
        {R"(\\.\COM1)", true},
        {"C:a.png", false},
        {R"(\a.png)", false},
        {"/a.png", false},
        {"a.png", false},
        {"", false},
        {"data:image/png;base64,xx", false},
        {"1:\\x", false},
        {R"(\\server)", false},  // a server without a share is no UNC prefix
    };
    for (const auto& [path, absolute] : cases) EXPECT_EQ(winpath::is_absolute(path), absolute) << path;

    EXPECT_EQ(winpath::parse_prefix("C:x").kind, winpath::PrefixKind::Disk);
    EXPECT_EQ(winpath::parse_prefix(R"(\\srv\sh\x)").kind, winpath::PrefixKind::Unc);
    // The length covers "\\srv\sh": 2 + 3 + 1 + 2 = 8 characters, without the separator after the
    // share.
    EXPECT_EQ(winpath::parse_prefix(R"(\\srv\sh\x)").length, 8u);
    EXPECT_EQ(winpath::parse_prefix(R"(\\?\UNC\srv\sh\x)").kind, winpath::PrefixKind::VerbatimUnc);
    // "\\?\" (4) + "UNC" (3) + "\" (1) + "srv" (3) + "\" (1) + "sh" (2) = 14.
    EXPECT_EQ(winpath::parse_prefix(R"(\\?\UNC\srv\sh\x)").length, 14u);
    EXPECT_EQ(winpath::parse_prefix(R"(\\?\C:\x)").kind, winpath::PrefixKind::VerbatimDisk);
    EXPECT_EQ(winpath::parse_prefix(R"(\\.\pipe\x)").kind, winpath::PrefixKind::DeviceNs);
    // A verbatim prefix is only recognised with backslashes.
    EXPECT_NE(winpath::parse_prefix("//?/C:/x").kind, winpath::PrefixKind::VerbatimDisk);
}

TEST(WinPath, ParentAndFileName) {
    // Trailing separators and inner "." parts are passed over before the last component is cut
    // off, so "a//b//" and "a/./b" both give "a". A bare name gives "", while a path that is only
    // a prefix, a root or empty has no parent (nullopt).
    const std::pair<const char*, std::optional<std::string>> parents[] = {
        {R"(C:\catalog\index.json)", std::string(R"(C:\catalog)")},
        {"C:/catalog/index.json", std::string("C:/catalog")},
        {R"(C:\catalog\)", std::string(R"(C:\)")},
        {R"(C:\catalog)", std::string(R"(C:\)")},
        {"index.json", std::string("")},
        {"a/./b", std::string("a")},
        {"a//b//", std::string("a")},
        {"./a", std::string(".")},
        {"C:a.json", std::string("C:")},
        {R"(\\server\share\x\y.json)", std::string(R"(\\server\share\x)")},
        {R"(\\server\share\x)", std::string(R"(\\server\share\)")},
        {"", std::nullopt},
        {"C:", std::nullopt},
        {R"(C:\)", std::nullopt},
        {R"(\)", std::nullopt},
        {R"(\\server\share\)", std::nullopt},
        {R"(\\server\share)", std::nullopt},
    };
    for (const auto& [path, parent] : parents) EXPECT_EQ(winpath::parent(path), parent) << path;

    // A trailing separator is ignored, a bare root has no file name, and neither has a final "..".
    EXPECT_EQ(winpath::file_name(R"(C:\Plugins\a.ofx.bundle\)"), "a.ofx.bundle");
    EXPECT_EQ(winpath::file_name("dir/x.zip"), "x.zip");
    EXPECT_EQ(winpath::file_name(R"(C:\)"), std::nullopt);
    EXPECT_EQ(winpath::file_name("a/.."), std::nullopt);
}

TEST(Utf8, ValidityAndLossyForm) {
    EXPECT_TRUE(utf8_is_valid(""));
    EXPECT_TRUE(utf8_is_valid("plain \xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80"));
    const char* invalid[] = {
        "\xFF",
        "\xC3",
        "\xC0\xAF",          // stray byte, cut sequence, overlong
        "\xED\xA0\x80",      // a surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xE2\x80",          // cut at the end
        "\xEF\xBB\xBF\x80",  // a BOM followed by a stray continuation
    };
    // The invalid inputs are rejected whether they are bare stray bytes or come after valid text.
    for (const char* s : invalid) EXPECT_FALSE(utf8_is_valid(s)) << s;

    // One U+FFFD per maximal ill-formed subsequence.
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // The cut-off three-byte sequence is one maximal ill-formed subsequence, so it becomes a
    // single U+FFFD.
    EXPECT_EQ(utf8_lossy("a\xE2\x80"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // "\xC0" can never begin a valid sequence, so each of the two bytes gets its own U+FFFD.
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");

    EXPECT_EQ(utf16_to_utf8_lossy(u"C:\\Users\\\u00e9"), "C:\\Users\\\xC3\xA9");
    EXPECT_EQ(utf16_to_utf8_lossy(u"\U0001F600"), "\xF0\x9F\x98\x80");
    // A lone lead or trail surrogate each turns into one U+FFFD, and the characters around it are
    // kept.
    const char16_t lone_lead[] = {u'a', 0xD800, u'b', 0};
    const char16_t lone_trail[] = {0xDC00, 0};
    EXPECT_EQ(utf16_to_utf8_lossy(lone_lead),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf16_to_utf8_lossy(lone_trail), "\xEF\xBF\xBD");
}

TEST(NativePath, JoinAndDisplay) {
    // A "/" is added only when the base lacks one, and an empty base returns the component alone.
    EXPECT_EQ(native_join("/data", "settings.json").native(), "/data/settings.json");
    EXPECT_EQ(native_join("/data/", "settings.json").native(), "/data/settings.json");
    EXPECT_EQ(native_join("/b.ofx.bundle", "Contents/Resources/m.json").native(),
              "/b.ofx.bundle/Contents/Resources/m.json");
    EXPECT_EQ(native_join("", "x").native(), "x");
    // On POSIX the backslash is an ordinary byte, so the text passes through unchanged.
    EXPECT_EQ(path_from_utf8("C:\\Plugins").native(), "C:\\Plugins");

    EXPECT_EQ(path_display("/tmp/Quelm Sadrin Plugins/\xC3\xA9.json"), "/tmp/Quelm Sadrin Plugins/\xC3\xA9.json");
    // Invalid bytes are shown as U+FFFD, while the valid UTF-8 above passes through unchanged.
    EXPECT_EQ(path_display(std::filesystem::path("/tmp/bad\xFFname")), "/tmp/bad\xEF\xBF\xBDname");
}

}  // namespace
}  // namespace qsp
