/*
 * Parses semantic version texts strictly or leniently, orders them, and builds the version list
 * the page shows. parse_semver_into splits off build metadata, then the pre-release, then the
 * three numbers. compare_semver orders by the numbers, then the pre-release, then the build
 * metadata. order_of falls back to byte comparison when either text is not a version, and
 * build_version_list uses it both to sort the other releases with sort_newest_first and to relate
 * each entry to the installed version.
 */
#include "catalog/versions.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "base/error.hpp"
#include "platform/unicode.hpp"

namespace qsp {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Identifier characters are ASCII letters, digits and the hyphen only.
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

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
    // Emptiness is tested before the digit test, so an empty part gets its own message. "01"
    // passes the digit test and then fails on the leading zero, while "0" alone is allowed.
    if (s.empty()) return fail(std::string("empty ") + what + " version number");
    if (!all_digits(s)) return fail(std::string("invalid character in ") + what + " version number");
    if (s.size() > 1 && s[0] == '0') return fail(std::string("leading zero in ") + what + " version number");
    std::uint64_t v = 0;
    for (char c : s) {
        auto d = static_cast<std::uint64_t>(c - '0');
        // The check comes before multiplying: v*10+d fits only while v ≤ (UINT64_MAX-d)/10, so
        // texts above the maximum are refused instead of wrapping around.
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
        // Each piece runs to the next dot or to the end. An empty piece, from a leading, doubled
        // or trailing dot as in "alpha..1" or "alpha.", fails.
        std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return fail(pre ? "empty identifier in pre-release" : "empty identifier in build metadata");
        for (char c : id)
            if (!is_ident_char(c))
                return fail(pre ? "invalid character in pre-release identifier"
                                : "invalid character in build metadata");
        // A numeric pre-release identifier may not start with zero, so "01" fails; build metadata
        // accepts it.
        if (pre && all_digits(id) && id.size() > 1 && id[0] == '0')
            return fail("leading zero in pre-release identifier");
        out->emplace_back(id);
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool parse_semver_into(std::string_view text, SemVer* v, std::string* why) {
    // Build metadata is split off at the first plus before the pre-release is sought, so a hyphen
    // inside it stays metadata: "1.0.0+build-7" has no pre-release. Only the first hyphen of the
    // rest starts the pre-release, so "1.0.0-rc-1" has the single identifier "rc-1".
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
    // Without leading zeros, a longer text is a larger number, so "10" beats "9" on length before
    // any character is compared.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return sign(a.compare(b));
}

int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() && b.empty()) return 0;
    if (a.empty()) return 1;  // no pre-release ranks above one
    if (b.empty()) return -1;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // Numeric identifiers rank below alphanumeric ones; otherwise text order applies, then
        // fewer identifiers first. So "alpha" < "alpha.1" < "beta".
        bool da = all_digits(a[i]), db = all_digits(b[i]);
        int c;
        if (da && db)
            c = compare_digit_strings(a[i], b[i]);
        else if (da)
            c = -1;
        else if (db)
            c = 1;
        else
            c = sign(a[i].compare(b[i]));
        if (c != 0) return c;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Build metadata takes part in the order here, after the pre-release, so "1.0.0+1" ranks above
// "1.0.0".
int compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() && b.empty()) return 0;
    if (a.empty()) return -1;  // no build metadata ranks below any
    if (b.empty()) return 1;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool da = all_digits(a[i]), db = all_digits(b[i]);
        int c;
        if (da && db) {
            std::string_view x = a[i], y = b[i];
            // Leading zeros are stripped before values are compared, because build identifiers may
            // carry them; an all-zero text such as "00" becomes empty.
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
    // The first pre-release identifier follows a hyphen and the first build identifier follows a
    // plus; later ones follow dots.
    for (std::size_t i = 0; i < v.pre.size(); ++i) s += (i == 0 ? "-" : ".") + v.pre[i];
    for (std::size_t i = 0; i < v.build.size(); ++i) s += (i == 0 ? "+" : ".") + v.build[i];
    return s;
}

std::optional<SemVer> parse_lenient_version(std::string_view text) {
    std::string_view rest = trim_unicode_space(text);
    while (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
    if (auto v = parse_strict_version(rest)) return v;

    // The core ends at the first plus or hyphen. It is padded with ".0" up to three parts and the
    // suffix is put back, so "v1.2-beta" becomes "1.2.0-beta". A core of three or more parts is
    // left as it is and fails again.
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

namespace {

// A version text with its lenient reading, made once per text.
struct VersionKey {
    // The view points into the caller's text, which must outlive the key.
    std::string_view text;
    std::optional<SemVer> version;
    explicit VersionKey(std::string_view t) : text(t), version(parse_lenient_version(t)) {}
};

VersionOrder order_of(const VersionKey& a, const VersionKey& b) {
    int c;
    // When either text is not a version, the raw untrimmed texts are compared. So "abc" ranks
    // above "1.0", because 'a' comes after '1'.
    if (a.version && b.version) {
        c = compare_semver(*a.version, *b.version);
    } else {
        // char_traits<char> compares as unsigned bytes; a prefix is smaller.
        c = sign(a.text.compare(b.text));
    }
    return c < 0 ? VersionOrder::Less : (c > 0 ? VersionOrder::Greater : VersionOrder::Equal);
}

// Stable bottom-up merge sort, newest first: an element moves before an
// earlier one only when it compares Greater. It makes O(n log n)
// comparisons, and since every step only moves elements between two
// buffers it ends and keeps each element exactly once even when the order
// is not transitive (version texts mixed with other texts).
void sort_newest_first(std::vector<std::size_t>& items, const std::vector<VersionKey>& keys) {
    const std::size_t n = items.size();
    std::vector<std::size_t> buffer(n);
    // Each pass merges neighbouring runs of `width` items into `buffer`, then swaps. A list of 5
    // goes through widths 1, 2 and 4, after which one run covers all items.
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            // A tail run no longer than width has mid equal to hi and is copied unchanged, so
            // every position of buffer is written in each pass.
            const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            std::size_t i = lo, j = mid, out = lo;
            while (i < mid && j < hi) {
                // On ties the left item is taken, which keeps equal versions in their manifest
                // order.
                if (order_of(keys[items[j]], keys[items[i]]) == VersionOrder::Greater)
                    buffer[out++] = items[j++];
                else
                    buffer[out++] = items[i++];
            }
            while (i < mid) buffer[out++] = items[i++];
            while (j < hi) buffer[out++] = items[j++];
        }
        items.swap(buffer);
    }
}

}  // namespace

VersionOrder compare_versions(std::string_view a, std::string_view b) { return order_of(VersionKey(a), VersionKey(b)); }

std::vector<VersionEntry> build_version_list(const PluginManifest& manifest,
                                             const std::optional<std::string>& installed_version) {
    std::vector<const AvailableVersion*> others;
    // Entries whose text equals the current version exactly are dropped; a differently written
    // equal version such as "v1.0.0" stays.
    for (const AvailableVersion& v : manifest.availableVersions)
        if (v.version != manifest.version) others.push_back(&v);

    // Each text is read once; keys[0] is the current release.
    std::vector<VersionKey> keys;
    keys.reserve(others.size() + 1);
    keys.emplace_back(manifest.version);
    for (const AvailableVersion* v : others) keys.emplace_back(v->version);
    std::vector<std::size_t> order(others.size());
    // order holds indexes into keys, each one more than the matching index into others, since
    // keys[0] is the current release and is never sorted.
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k + 1;
    sort_newest_first(order, keys);

    std::vector<VersionEntry> list;
    list.reserve(keys.size());
    VersionEntry current;
    current.version = manifest.version;
    current.releaseDate = manifest.releaseDate;
    current.releaseNotes = manifest.releaseNotes;
    current.isCurrent = true;
    // The current release always comes first, even when another release compares Greater.
    list.push_back(std::move(current));
    for (std::size_t k : order) {
        const AvailableVersion* v = others[k - 1];
        VersionEntry e;
        e.version = v->version;
        e.releaseDate = v->releaseDate;
        e.releaseNotes = v->releaseNotes;
        e.isCurrent = false;
        list.push_back(std::move(e));
    }

    std::optional<VersionKey> installed;
    if (installed_version) installed.emplace(*installed_version);
    const std::size_t count = list.size();
    for (std::size_t pos = 0; pos < count; ++pos) {
        VersionEntry& e = list[pos];
        if (!installed) {
            e.relation = VersionRelation::NotInstalled;
            continue;
        }
        // Position 0 is the current release; every later position pos maps to keys[order[pos -
        // 1]], because the sorted entries start at position 1.
        const VersionKey& key = pos == 0 ? keys[0] : keys[order[pos - 1]];
        // For an installed 1.2.0, a 1.3.0 entry is Newer, a 1.2.0 entry is Installed and a 1.1.0
        // entry is Older. Texts that do not parse are related by byte order.
        switch (order_of(key, *installed)) {
            case VersionOrder::Greater: e.relation = VersionRelation::Newer; break;
            case VersionOrder::Equal: e.relation = VersionRelation::Installed; break;
            case VersionOrder::Less: e.relation = VersionRelation::Older; break;
        }
    }
    return list;
}

}  // namespace qsp
