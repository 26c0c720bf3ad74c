#include "catalog/versions.hpp"

#include <cstddef>
#include <utility>

#include "catalog/text_util.hpp"
#include "lib/error.hpp"

namespace qsp {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

// A number without leading zeros that fits in 64 bits; `why` names the fault.
bool parse_number(std::string_view s, const char* what, std::uint64_t* out, std::string* why) {
    auto fail = [&](std::string reason) {
        if (why) *why = std::move(reason);
        return false;
    };
    if (s.empty()) return fail(std::string("empty ") + what + " version number");
    if (!all_digits(s)) return fail(std::string("invalid character in ") + what + " version number");
    if (s.size() > 1 && s[0] == '0') return fail(std::string("leading zero in ") + what + " version number");
    std::uint64_t v = 0;
    for (char c : s) {
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return fail(std::string(what) + " version number is too large");
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// Dot-separated identifiers of a pre-release (numeric ones without leading
// zeros) or of build metadata.
bool parse_identifiers(std::string_view s, bool pre, std::vector<std::string>* out, std::string* why) {
    auto fail = [&](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return fail(pre ? "empty identifier in pre-release" : "empty identifier in build metadata");
        for (char c : id)
            if (!is_ident_char(c))
                return fail(pre ? "invalid character in pre-release identifier" : "invalid character in build metadata");
        if (pre && all_digits(id) && id.size() > 1 && id[0] == '0')
            return fail("leading zero in pre-release identifier");
        out->emplace_back(id);
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool parse_semver_into(std::string_view text, SemVer* v, std::string* why) {
    std::size_t plus = text.find('+');
    std::string_view main = text.substr(0, plus);
    if (plus != std::string_view::npos) {
        if (!parse_identifiers(text.substr(plus + 1), false, &v->build, why)) return false;
    }
    std::size_t dash = main.find('-');
    std::string_view core = main.substr(0, dash);
    if (dash != std::string_view::npos) {
        if (!parse_identifiers(main.substr(dash + 1), true, &v->pre, why)) return false;
    }
    std::size_t d1 = core.find('.');
    std::size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
    if (d2 == std::string_view::npos) {
        if (why) *why = "expected major.minor.patch";
        return false;
    }
    return parse_number(core.substr(0, d1), "major", &v->major, why) &&
           parse_number(core.substr(d1 + 1, d2 - d1 - 1), "minor", &v->minor, why) &&
           parse_number(core.substr(d2 + 1), "patch", &v->patch, why);
}

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Two all-digit texts without leading zeros, by value.
int compare_digit_strings(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return sign(a.compare(b));
}

int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() && b.empty()) return 0;
    if (a.empty()) return 1;  // no pre-release ranks above one
    if (b.empty()) return -1;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool da = all_digits(a[i]), db = all_digits(b[i]);
        int c;
        if (da && db) c = compare_digit_strings(a[i], b[i]);
        else if (da) c = -1;
        else if (db) c = 1;
        else c = sign(a[i].compare(b[i]));
        if (c != 0) return c;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

int compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() && b.empty()) return 0;
    if (a.empty()) return -1;  // no build metadata ranks below any
    if (b.empty()) return 1;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool da = all_digits(a[i]), db = all_digits(b[i]);
        int c;
        if (da && db) {
            std::string_view x = a[i], y = b[i];
            std::size_t zx = x.find_first_not_of('0'), zy = y.find_first_not_of('0');
            std::string_view vx = zx == std::string_view::npos ? std::string_view() : x.substr(zx);
            std::string_view vy = zy == std::string_view::npos ? std::string_view() : y.substr(zy);
            c = compare_digit_strings(vx, vy);
            // Equal values: fewer leading zeros is smaller.
            if (c == 0 && x.size() != y.size()) c = x.size() < y.size() ? -1 : 1;
        } else if (da) {
            c = -1;
        } else if (db) {
            c = 1;
        } else {
            c = sign(a[i].compare(b[i]));
        }
        if (c != 0) return c;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace

int compare_semver(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    if (int c = compare_pre(a.pre, b.pre); c != 0) return c;
    return compare_build(a.build, b.build);
}

std::optional<SemVer> parse_strict_version(std::string_view text) {
    SemVer v;
    if (!parse_semver_into(text, &v, nullptr)) return std::nullopt;
    return v;
}

SemVer parse_semver(std::string_view text) {
    SemVer v;
    std::string why;
    if (!parse_semver_into(text, &v, &why)) {
        throw Error("invalid semantic version `" + std::string(text) + "`: " + why);
    }
    return v;
}

std::string semver_text(const SemVer& v) {
    std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    for (std::size_t i = 0; i < v.pre.size(); ++i) s += (i == 0 ? "-" : ".") + v.pre[i];
    for (std::size_t i = 0; i < v.build.size(); ++i) s += (i == 0 ? "+" : ".") + v.build[i];
    return s;
}

std::optional<SemVer> parse_lenient_version(std::string_view text) {
    std::string_view rest = trim_unicode_space(text);
    while (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
    if (auto v = parse_strict_version(rest)) return v;

    std::size_t cut = rest.find_first_of("+-");
    std::string_view core = rest.substr(0, cut);
    std::string_view suffix = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
    std::size_t pieces = 1;
    for (char c : core)
        if (c == '.') ++pieces;
    std::string padded(core);
    for (; pieces < 3; ++pieces) padded += ".0";
    padded += suffix;
    return parse_strict_version(padded);
}

VersionOrder compare_versions(std::string_view a, std::string_view b) {
    auto va = parse_lenient_version(a);
    auto vb = parse_lenient_version(b);
    int c;
    if (va && vb) {
        c = compare_semver(*va, *vb);
    } else {
        // char_traits<char> compares as unsigned bytes; a prefix is smaller.
        c = sign(a.compare(b));
    }
    return c < 0 ? VersionOrder::Less : (c > 0 ? VersionOrder::Greater : VersionOrder::Equal);
}

std::vector<VersionEntry> build_version_list(const PluginManifest& manifest,
                                             const std::optional<std::string>& installed_version) {
    std::vector<VersionEntry> list;
    VersionEntry current;
    current.version = manifest.version;
    current.releaseDate = manifest.releaseDate;
    current.releaseNotes = manifest.releaseNotes;
    current.isCurrent = true;
    list.push_back(std::move(current));

    std::vector<const AvailableVersion*> others;
    for (const AvailableVersion& v : manifest.availableVersions)
        if (v.version != manifest.version) others.push_back(&v);

    // Stable insertion sort, newest first. compare_versions is not a strict
    // weak order when version texts and other texts are mixed; this loop
    // still ends and keeps every element exactly once.
    for (std::size_t i = 1; i < others.size(); ++i) {
        for (std::size_t j = i; j > 0; --j) {
            if (compare_versions(others[j]->version, others[j - 1]->version) != VersionOrder::Greater) break;
            std::swap(others[j], others[j - 1]);
        }
    }
    for (const AvailableVersion* v : others) {
        VersionEntry e;
        e.version = v->version;
        e.releaseDate = v->releaseDate;
        e.releaseNotes = v->releaseNotes;
        e.isCurrent = false;
        list.push_back(std::move(e));
    }
    for (VersionEntry& e : list) {
        if (!installed_version) {
            e.relation = VersionRelation::NotInstalled;
            continue;
        }
        switch (compare_versions(e.version, *installed_version)) {
            case VersionOrder::Greater: e.relation = VersionRelation::Newer; break;
            case VersionOrder::Equal: e.relation = VersionRelation::Installed; break;
            case VersionOrder::Less: e.relation = VersionRelation::Older; break;
        }
    }
    return list;
}

}  // namespace qsp
