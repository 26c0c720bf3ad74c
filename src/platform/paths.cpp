#include "platform/paths.hpp"

#include "platform/unicode.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace qsp {

// ---- Windows path rules ------------------------------------------------------

namespace winpath {

bool is_separator(char c) { return c == '\\' || c == '/'; }

namespace {

bool is_drive(std::string_view s) {
    return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// Index of the first byte at or after `from` for which sep() holds, or npos.
template <class Sep>
std::size_t find_sep(std::string_view s, std::size_t from, Sep sep) {
    for (std::size_t i = from; i < s.size(); ++i)
        if (sep(s[i])) return i;
    return std::string_view::npos;
}

bool backslash(char c) { return c == '\\'; }

// The end of a component starting at `from` (the next separator or the end).
template <class Sep>
std::size_t component_end(std::string_view s, std::size_t from, Sep sep) {
    const std::size_t e = find_sep(s, from, sep);
    return e == std::string_view::npos ? s.size() : e;
}

}  // namespace

Prefix parse_prefix(std::string_view p) {
    if (p.size() >= 4 && p.substr(0, 4) == "\\\\?\\") {
        const std::string_view rest = p.substr(4);
        if (rest.size() >= 4 && rest.substr(0, 4) == "UNC\\") {
            const std::size_t server_end = component_end(p, 8, backslash);
            std::size_t end = server_end;
            if (server_end < p.size()) end = component_end(p, server_end + 1, backslash);
            return {PrefixKind::VerbatimUnc, end};
        }
        if (is_drive(rest) && (rest.size() == 2 || rest[2] == '\\')) return {PrefixKind::VerbatimDisk, 6};
        return {PrefixKind::Verbatim, component_end(p, 4, backslash)};
    }
    if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
        if (p.size() >= 4 && p[2] == '.' && is_separator(p[3]))
            return {PrefixKind::DeviceNs, component_end(p, 4, is_separator)};
        const std::size_t server_end = component_end(p, 2, is_separator);
        if (server_end == 2 || server_end >= p.size()) return {};  // no server, or no share
        const std::size_t share_end = component_end(p, server_end + 1, is_separator);
        if (share_end == server_end + 1) return {};  // empty share
        return {PrefixKind::Unc, share_end};
    }
    if (is_drive(p)) return {PrefixKind::Disk, 2};
    return {};
}

bool has_root(std::string_view p) {
    const Prefix pre = parse_prefix(p);
    if (pre.kind != PrefixKind::None && pre.kind != PrefixKind::Disk) return true;
    return pre.length < p.size() && is_separator(p[pre.length]);
}

bool is_absolute(std::string_view p) { return parse_prefix(p).kind != PrefixKind::None && has_root(p); }

std::string join(std::string_view base, std::string_view component) {
    const Prefix cp = parse_prefix(component);
    if (cp.kind != PrefixKind::None || is_absolute(component)) return std::string(component);
    const Prefix bp = parse_prefix(base);
    if (!component.empty() && is_separator(component[0])) {
        std::string out(base.substr(0, bp.length));
        out += component;
        return out;
    }
    bool need_sep = !base.empty() && !is_separator(base.back());
    if (bp.kind == PrefixKind::Disk && bp.length == base.size()) need_sep = false;
    std::string out(base);
    if (need_sep) out += '\\';
    out += component;
    return out;
}

namespace {

struct Layout {
    std::size_t body_start = 0;  // first byte after the prefix and the root separator
    // Spans of the components of the body ("." skipped unless it starts a
    // path without prefix or root; empty parts skipped).
    std::vector<std::pair<std::size_t, std::size_t>> parts;
};

Layout layout(std::string_view p) {
    Layout l;
    const Prefix pre = parse_prefix(p);
    const bool verbatim =
        pre.kind == PrefixKind::Verbatim || pre.kind == PrefixKind::VerbatimUnc || pre.kind == PrefixKind::VerbatimDisk;
    auto sep = [verbatim](char c) { return verbatim ? c == '\\' : is_separator(c); };
    l.body_start = pre.length;
    if (l.body_start < p.size() && sep(p[l.body_start])) ++l.body_start;
    const bool bare = l.body_start == 0;
    std::size_t i = l.body_start;
    while (i < p.size()) {
        const std::size_t e = component_end(p, i, sep);
        const std::string_view part = p.substr(i, e - i);
        if (!part.empty() && (part != "." || (bare && i == 0))) l.parts.emplace_back(i, e);
        i = e + 1;
    }
    return l;
}

}  // namespace

std::optional<std::string> parent(std::string_view p) {
    const Layout l = layout(p);
    if (l.parts.empty()) return std::nullopt;
    // Everything before the last component, without the separators and "."
    // parts that would trail it; the root separator stays.
    const std::size_t end = l.parts.size() >= 2 ? l.parts[l.parts.size() - 2].second : l.body_start;
    return std::string(p.substr(0, end));
}

std::optional<std::string> file_name(std::string_view p) {
    const Layout l = layout(p);
    if (l.parts.empty()) return std::nullopt;
    const std::string_view last = p.substr(l.parts.back().first, l.parts.back().second - l.parts.back().first);
    if (last == "." || last == "..") return std::nullopt;
    return std::string(last);
}

}  // namespace winpath

// ---- native paths ------------------------------------------------------------
//
// path_from_utf8, path_display and native_path_rules are each system's own
// (platform/linux/paths.cpp, platform/windows/paths.cpp).

std::filesystem::path native_join(const std::filesystem::path& base, std::string_view component) {
    // std::filesystem's append follows the rules of the system it runs on:
    // on Windows the same rules as winpath::join, on Linux "/" with an
    // absolute component replacing the base.
    return base / path_from_utf8(component);
}

}  // namespace qsp
