/*
 * Checks the Unicode helpers on hand-written byte strings: UTF-8 decoding and re-encoding,
 * trimming and blank tests by White_Space, lowercasing with the Greek final sigma, ASCII-only case
 * changes and comparison, and hex digit values. Each test calls the helpers directly on literals
 * and shares no state with the others.
 */
#include "platform/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qsp {
namespace {

TEST(Utf8Decode, AcceptsScalarValuesAndRefusesEverythingElse) {
    // Each case holds the input bytes, the length decode_utf8 must report, and the code point; a
    // length of 0 marks a refusal, and then cp is not checked.
    struct Case {
        std::string bytes;
        std::size_t len;
        std::uint32_t cp;
    } cases[] = {
        {"A", 1, 0x41},
        {"\xC3\xA9", 2, 0xE9},
        {"\xE3\x80\x80", 3, 0x3000},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"\xC0\xA0", 0, 0},          // overlong space
        {"\xE0\x80\xA0", 0, 0},      // overlong space
        {"\xED\xA0\x80", 0, 0},      // surrogate
        {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
        {"\xE3\x80", 0, 0},          // cut short
        {"\x80", 0, 0},              // stray continuation byte
    };
    for (const auto& c : cases) {
        std::uint32_t cp = 0;
        // The return value is the number of bytes taken from offset 0, so an accepted case must
        // consume its whole string.
        EXPECT_EQ(decode_utf8(c.bytes, 0, cp), c.len) << c.bytes;
        if (c.len != 0) {
            EXPECT_EQ(cp, c.cp) << c.bytes;
            // Re-encoding an accepted code point must give back exactly the input bytes.
            std::string again;
            append_utf8(again, cp);
            EXPECT_EQ(again, c.bytes);
        }
    }
}

TEST(UnicodeWhiteSpace, TrimsOnlyWellFormedWhiteSpaceAtTheEnds) {
    EXPECT_EQ(trim_unicode_space("\xE3\x80\x80 a b\t\xC2\x85"), "a b");
    EXPECT_EQ(trim_unicode_space("\xC0\xA0"
                                 "a"),
              "\xC0\xA0"
              "a");  // an overlong space is no space
    // Only the well-formed white space at the end goes; the stray byte before it is kept, not
    // taken for a space.
    EXPECT_EQ(trim_unicode_space("a\x80\xC2\xA0"), "a\x80");
    EXPECT_EQ(trim_unicode_space(" \xE2\x80\x8B "), "\xE2\x80\x8B");  // zero width space is not White_Space
    // An empty string counts as blank, while a single malformed byte makes the text not blank.
    EXPECT_TRUE(is_unicode_blank(""));
    EXPECT_TRUE(is_unicode_blank(" \xE2\x80\xA8\xE3\x80\x80"));
    EXPECT_FALSE(is_unicode_blank(" \xFF "));
}

TEST(UnicodeLowercase, FinalSigmaOnlyAfterALetterAndNotBeforeOne) {
    EXPECT_EQ(unicode_lowercase("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");                  // ΟΣ -> ος
    EXPECT_EQ(unicode_lowercase("\xCE\xA3\xCE\x9F"), "\xCF\x83\xCE\xBF");                  // ΣΟ -> σο
    EXPECT_EQ(unicode_lowercase("\xCE\x9F\xCE\xA3\xCE\x9F"), "\xCE\xBF\xCF\x83\xCE\xBF");  // ΟΣΟ -> οσο
    EXPECT_EQ(unicode_lowercase("\xCE\xA3"), "\xCF\x83");                                  // Σ alone -> σ
    EXPECT_EQ(unicode_lowercase("\xCE\x9F\xCE\xA3 x"), "\xCE\xBF\xCF\x82 x");              // before a blank
    EXPECT_EQ(unicode_lowercase("\xCE\x9F\xCE\xA3\xFF"), "\xCE\xBF\xCF\x82\xFF");          // before a stray byte
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
    EXPECT_EQ(ascii_lower("HTTPS://Example.COM/Path-Z@[`{"), "https://example.com/path-z@[`{");
    EXPECT_EQ(ascii_lower("\xC3\x84\xCE\xA3\xFF"), "\xC3\x84\xCE\xA3\xFF");  // non-ASCII bytes stay
    // The three-byte constructor keeps the embedded NUL, so the helper must work over the full
    // length and not stop at the zero.
    EXPECT_EQ(ascii_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
    EXPECT_TRUE(equals_ascii_nocase("Windows", "wINDOWS"));
    EXPECT_TRUE(equals_ascii_nocase("", ""));
    EXPECT_FALSE(equals_ascii_nocase("x86_64", "x86-64"));
    EXPECT_FALSE(equals_ascii_nocase("any", "an"));
    EXPECT_FALSE(equals_ascii_nocase("\xC3\x84", "\xC3\xA4"));  // no Unicode folding
    EXPECT_FALSE(equals_ascii_nocase("@", "`"));                // 0x40 and 0x60 differ by the case bit only
}

TEST(HexDigits, ValuesOfTheTwentyTwoDigits) {
    const std::string digits = "0123456789abcdefABCDEF";
    for (std::size_t k = 0; k < digits.size(); ++k)
        EXPECT_EQ(hex_digit_value(digits[k]), static_cast<int>(k < 16 ? k : k - 6)) << digits[k];
    // Neighbours of the digit ranges, NUL and a non-ASCII byte all give -1.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xFF'}) EXPECT_EQ(hex_digit_value(c), -1) << int(c);
}

}  // namespace
}  // namespace qsp
