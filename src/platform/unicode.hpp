// UTF-8 text and the few Unicode rules the app needs: decoding and encoding,
// validity and lossy repair, White_Space trimming and lower-casing; and the
// ASCII-only case rules and hex digits of machine words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qsp {

// Decodes one well-formed UTF-8 sequence at text[i] (i < text.size()): gives
// its length in bytes with the code point in `cp`, or 0 when the bytes there
// are not one (overlong forms, surrogates and values above U+10FFFF are not).
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& cp);

// Appends the UTF-8 form of `cp` (at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool utf8_is_valid(std::string_view bytes);

// The bytes as UTF-8 text; every maximal ill-formed subsequence becomes one
// U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// UTF-16 text as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

// The Unicode White_Space property.
bool is_unicode_white_space(std::uint32_t cp);

// `text` without Unicode white space at either end (UTF-8; bytes that are
// not UTF-8 are never white space).
std::string_view trim_unicode_space(std::string_view text);

// True when every character of the text has the Unicode White_Space
// property (also for the empty text). Text that is not UTF-8 is not blank.
bool is_unicode_blank(std::string_view text);

// Full lower-casing of UTF-8 text: the simple lower-case mappings of the
// Unicode character database, with the two multi-character and context
// cases of SpecialCasing that apply to every language (U+0130 becomes "i"
// plus U+0307; a capital sigma after a letter and not before one becomes the
// final sigma). Bytes that are not UTF-8 are kept as they are.
std::string unicode_lowercase(std::string_view text);

// ASCII lower-casing: "A" to "Z" become "a" to "z"; every other byte (those
// of non-ASCII characters too) stays as it is. For words that are ASCII by
// definition (schemes, host names, file extensions, hex digits), never for
// what a user reads.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

// Equality of whole texts with the case of ASCII letters ignored; every
// other byte must match exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// The value of one hexadecimal digit ("0" to "9", "a" to "f", "A" to "F"),
// or -1 for any other byte.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace qsp
