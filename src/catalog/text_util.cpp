#include "catalog/text_util.hpp"

#include <cstddef>
#include <cstdint>

namespace qsp::catalog_text {

namespace {

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Decodes the code point starting at i (len = its byte length), or returns
// false for bytes that do not start a white-space candidate.
bool decode_at(std::string_view s, std::size_t i, std::uint32_t* cp, std::size_t* len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        *cp = c;
        *len = 1;
        return true;
    }
    if ((c & 0xE0) == 0xC0 && i + 1 < s.size() && (b(i + 1) & 0xC0) == 0x80) {
        *cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
        *len = 2;
        return *cp >= 0x80;
    }
    if ((c & 0xF0) == 0xE0 && i + 2 < s.size() && (b(i + 1) & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80) {
        *cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
        *len = 3;
        return *cp >= 0x800;
    }
    return false;
}

// Byte length of the white-space code point ending at `end` (exclusive), or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        std::uint32_t cp = 0;
        std::size_t got = 0;
        if (decode_at(s, end - len, &cp, &got) && got == len && is_white_space(cp)) return len;
    }
    return 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::uint32_t cp = 0;
        std::size_t len = 0;
        if (!decode_at(text, start, &cp, &len) || !is_white_space(cp)) break;
        start += len;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t len = white_space_before(text, end);
        if (len == 0 || end - len < start) break;
        end -= len;
    }
    return text.substr(start, end - start);
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace qsp::catalog_text
