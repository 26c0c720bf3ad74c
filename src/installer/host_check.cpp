#include "installer/host_check.hpp"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include "lib/error.hpp"
#include "platform/process_list.hpp"

namespace qsp {

namespace {

// One decoded code point and its length in bytes; an ill-formed byte is
// given back as itself with cp = -1.
struct Decoded {
    long cp;
    std::size_t len;
};

Decoded decode_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = 0;
    long cp = 0;
    long min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {-1, 1};
    }
    if (i + len > s.size()) return {-1, 1};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {-1, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
    return {cp, len};
}

// The code point that ends just before byte `end`, with its start.
Decoded decode_before(std::string_view s, std::size_t end, std::size_t& start) {
    std::size_t i = end - 1;
    std::size_t back = 0;
    while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i, ++back;
    Decoded d = decode_at(s, i);
    if (d.cp >= 0 && i + d.len == end) {
        start = i;
        return d;
    }
    start = end - 1;
    return {-1, 1};
}

void append_utf8(std::string& out, long cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The Unicode White_Space property.
bool is_unicode_space(long cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

#ifdef _WIN32
long lower_simple(long cp) { return static_cast<long>(std::towlower(static_cast<wint_t>(cp))); }
bool is_letter(long cp) { return std::iswalpha(static_cast<wint_t>(cp)) != 0; }
#else
locale_t unicode_locale() {
    static locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}
long lower_simple(long cp) {
    locale_t loc = unicode_locale();
    if (loc == static_cast<locale_t>(0)) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    return static_cast<long>(::towlower_l(static_cast<wint_t>(cp), loc));
}
bool is_letter(long cp) {
    locale_t loc = unicode_locale();
    if (loc == static_cast<locale_t>(0)) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
    return ::iswalpha_l(static_cast<wint_t>(cp), loc) != 0;
}
#endif

// Full lower-casing: the simple mapping, with the two context and
// multi-character cases of Unicode's SpecialCasing that apply to every
// language (U+0130 and the final sigma).
std::string to_lower_full(std::string_view s) {
    std::vector<Decoded> cps;
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = decode_at(s, i);
        cps.push_back(d.cp < 0 ? Decoded{-1 - static_cast<long>(static_cast<unsigned char>(s[i])), 1} : d);
        i += d.len;
    }
    std::string out;
    out.reserve(s.size());
    for (std::size_t k = 0; k < cps.size(); ++k) {
        long cp = cps[k].cp;
        if (cp < 0) {
            out.push_back(static_cast<char>(-1 - cp));  // ill-formed byte kept as is
            continue;
        }
        if (cp == 0x130) {
            out += "i\xCC\x87";  // i + combining dot above
            continue;
        }
        if (cp == 0x3A3) {
            const bool after_letter = k > 0 && cps[k - 1].cp >= 0 && is_letter(cps[k - 1].cp);
            const bool before_letter = k + 1 < cps.size() && cps[k + 1].cp >= 0 && is_letter(cps[k + 1].cp);
            append_utf8(out, after_letter && !before_letter ? 0x3C2 : 0x3C3);
            continue;
        }
        append_utf8(out, lower_simple(cp));
    }
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The last component of the text read as a path, or the whole text when it
// has none (empty, a root, a bare drive, or ending in "..").
std::string_view last_path_part(std::string_view text) {
    std::size_t end = text.size();
    for (;;) {
        while (end > 0 && (text[end - 1] == '/' || text[end - 1] == '\\')) --end;
        if (end == 0) return text;
        std::size_t start = end;
        while (start > 0 && text[start - 1] != '/' && text[start - 1] != '\\') --start;
        std::string_view part = text.substr(start, end - start);
        if (start == 0 && part.size() >= 2 && part[1] == ':' &&
            ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
            part.remove_prefix(2);  // a drive prefix is no name
            if (part.empty()) return text;
        }
        if (part == ".") {
            end = start;
            continue;
        }
        if (part == "..") return text;
        return part;
    }
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        Decoded d = decode_at(text, begin);
        if (d.cp < 0 || !is_unicode_space(d.cp)) break;
        begin += d.len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end;
        Decoded d = decode_before(text, end, start);
        if (d.cp < 0 || !is_unicode_space(d.cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string normalize_host_name(std::string_view name) {
    std::string_view s = last_path_part(name);
    while (ends_with(s, ".exe")) s.remove_suffix(4);
    while (ends_with(s, ".app")) s.remove_suffix(4);
    return to_lower_full(trim_unicode_space(s));
}

void ensure_hosts_closed_among(const std::vector<std::string>& host_processes,
                               const std::vector<std::string>& running_names) {
    std::vector<std::string> configured;
    configured.reserve(host_processes.size());
    for (const auto& h : host_processes) configured.push_back(normalize_host_name(h));

    std::vector<std::string> found;
    for (const auto& running : running_names) {
        const std::string normalized = normalize_host_name(running);
        for (std::size_t i = 0; i < host_processes.size(); ++i) {
            if (configured[i] != normalized) continue;
            if (std::find(found.begin(), found.end(), host_processes[i]) == found.end())
                found.push_back(host_processes[i]);
        }
    }
    if (found.empty()) return;
    std::string list;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i) list += ", ";
        list += found[i];
    }
    throw Error("Close the running host applications before continuing: " + list);
}

void ensure_hosts_closed(const std::vector<std::string>& host_processes) {
    if (host_processes.empty()) return;
    ensure_hosts_closed_among(host_processes, running_process_names());
}

}  // namespace qsp
