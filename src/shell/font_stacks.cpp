#include "shell/font_stacks.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/unicode.hpp"

namespace qsp {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The content of a quoted string that makes up the whole of `item`, its
// escapes read; nothing when the item is anything else.
std::optional<std::string> read_quoted(std::string_view item) {
    if (item.size() < 2 || item.back() != item.front()) return std::nullopt;
    const char quote = item.front();
    std::string out;
    for (std::size_t i = 1; i + 1 < item.size(); ++i) {
        char c = item[i];
        if (c == quote) return std::nullopt;  // a second string in the item
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i + 1 >= item.size()) return std::nullopt;  // escapes the closing quote
        c = item[i];
        if (c == '\n') continue;
        if (hex_digit_value(c) < 0) {
            out += c;
            continue;
        }
        std::uint32_t cp = 0;
        for (int n = 0; n < 6 && i + 1 < item.size() && hex_digit_value(item[i]) >= 0; ++n, ++i) {
            cp = cp * 16 + static_cast<std::uint32_t>(hex_digit_value(item[i]));
        }
        if (i + 1 < item.size() && is_space(item[i])) ++i;
        --i;
        // As CSS reads it: nothing that is not a character of its own.
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        append_utf8(out, cp);
    }
    return out;
}

// Where the string starting at `at` (a quote) ends, after its closing quote.
std::size_t skip_string(std::string_view s, std::size_t at) {
    const char quote = s[at];
    std::size_t i = at + 1;
    while (i < s.size() && s[i] != quote) i += s[i] == '\\' ? 2 : 1;
    return i < s.size() ? i + 1 : s.size();
}

}  // namespace

std::vector<FontStackFamily> parse_font_stack(std::string_view value) {
    std::vector<std::string_view> items;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size();) {
        if (i == value.size() || value[i] == ',') {
            items.push_back(value.substr(start, i - start));
            start = ++i;
        } else if (value[i] == '"' || value[i] == '\'') {
            i = skip_string(value, i);
        } else {
            // An escape takes the next byte with it; one at the very end
            // still leaves the last item to be taken above.
            i = std::min(i + (value[i] == '\\' ? 2 : 1), value.size());
        }
    }
    std::vector<FontStackFamily> families;
    for (std::string_view item : items) {
        item = trim(item);
        if (item.empty()) continue;
        FontStackFamily family{std::string(item), {}, false};
        if (item.front() == '"' || item.front() == '\'') {
            family.quoted = true;
            if (auto name = read_quoted(item)) family.name = std::move(*name);
        } else if (item.find('\\') == std::string_view::npos) {
            // Unquoted: identifiers, one space between each.
            std::size_t i = 0;
            while (i < item.size()) {
                while (i < item.size() && is_space(item[i])) ++i;
                std::size_t word = i;
                while (i < item.size() && !is_space(item[i])) ++i;
                if (i > word) {
                    if (!family.name.empty()) family.name += ' ';
                    family.name.append(item.substr(word, i - word));
                }
            }
        }
        families.push_back(std::move(family));
    }
    return families;
}

std::optional<std::string> custom_property_value(std::string_view css, std::string_view name) {
    if (name.empty()) return std::nullopt;
    // Where a declaration can start: after "{", ";" or the start, with only
    // white space and comments between.
    bool declaration_start = true;
    std::size_t i = 0;
    while (i < css.size()) {
        const char c = css[i];
        if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
            std::size_t end = css.find("*/", i + 2);
            i = end == std::string_view::npos ? css.size() : end + 2;
            continue;
        }
        if (is_space(c)) {
            ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            i = skip_string(css, i);
            declaration_start = false;
            continue;
        }
        if (declaration_start && css.substr(i, name.size()) == name) {
            std::size_t after = i + name.size();
            while (after < css.size() && is_space(css[after])) ++after;
            if (after < css.size() && css[after] == ':') {
                // The value: up to a ";", "}" or "!" outside strings and brackets.
                std::size_t from = after + 1, j = from;
                int depth = 0;
                while (j < css.size()) {
                    const char v = css[j];
                    if (v == '"' || v == '\'') {
                        j = skip_string(css, j);
                        continue;
                    }
                    if (v == '(' || v == '[') ++depth;
                    if ((v == ')' || v == ']') && depth > 0) --depth;
                    if (depth == 0 && (v == ';' || v == '}' || v == '!')) break;
                    j += v == '\\' ? 2 : 1;
                }
                return std::string(trim(css.substr(from, std::min(j, css.size()) - from)));
            }
        }
        declaration_start = c == '{' || c == ';' || c == '}';
        i += c == '\\' ? 2 : 1;
    }
    return std::nullopt;
}

std::string trimmed_font_stacks_sheet(std::span<const std::string> sheets, std::span<const std::string_view> names,
                                      const FontFamilyCheck& usable) {
    std::string declarations;
    for (std::string_view name : names) {
        std::optional<std::string> value;
        for (const std::string& sheet : sheets) {
            if ((value = custom_property_value(sheet, name))) break;
        }
        if (!value) continue;
        std::vector<FontStackFamily> families = parse_font_stack(*value);
        std::string kept;
        std::size_t dropped = 0;
        for (std::size_t i = 0; i < families.size(); ++i) {
            // A name that could not be read stays, as does the last family.
            const FontStackFamily& family = families[i];
            if (i + 1 < families.size() && !family.name.empty() && !usable(family)) {
                ++dropped;
                continue;
            }
            if (!kept.empty()) kept += ", ";
            kept += family.written;
        }
        if (dropped == 0) continue;
        declarations += "  ";
        declarations.append(name);
        declarations += ": " + kept + " !important;\n";
    }
    return declarations.empty() ? std::string() : ":root {\n" + declarations + "}\n";
}

}  // namespace qsp
