/*
 * Tests lenient version reading, compare_versions built on it, and build_version_list, which puts
 * the manifest's current version first and sorts the other available versions newest first, each
 * with a relation to the installed version. Texts that read as versions compare by semantic
 * version, then by build metadata; any other pair compares as raw bytes. Because mixing the two
 * can make the order cyclic, the list tests check that every element still appears exactly once,
 * and that for consistent input the result equals a stable sort.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "catalog/versions.hpp"

namespace qsp {
namespace {

// Renders a parsed version back as text, or "none" when parsing failed, so each case compares as
// one string; missing parts show as the zeros the parser filled in.
std::string show(const std::optional<SemVer>& v) {
    if (!v) return "none";
    std::string s = std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
    for (std::size_t i = 0; i < v->pre.size(); ++i) s += (i == 0 ? "-" : ".") + v->pre[i];
    for (std::size_t i = 0; i < v->build.size(); ++i) s += (i == 0 ? "+" : ".") + v->build[i];
    return s;
}

TEST(LenientVersion, ReadsPeopleWrittenVersions) {
    // Surrounding whitespace, including a no-break space, is skipped, as is a leading v or V, even
    // two of them as in vV2; missing minor and patch become 0, and pre-release and build parts are
    // kept. Four numeric parts, a leading zero in a number, an empty part, empty input and a
    // number of 2^64 all fail.
    const std::pair<const char*, const char*> cases[] = {
        {"1.2.3", "1.2.3"},
        {" \tV1.2\u00A0 ", "1.2.0"},
        {"vV2", "2.0.0"},
        {"1.2-beta.1", "1.2.0-beta.1"},
        {"1+build.5", "1.0.0+build.5"},
        {"1-2", "1.0.0-2"},
        {"1.2.3.4", "none"},
        {"01.2", "none"},
        {"1.2.", "none"},
        {"1.0-", "none"},
        {"", "none"},
        {"v", "none"},
        {"1.0.0-01", "none"},                  // numeric pre-release with a leading zero
        {"1.0.0+01", "1.0.0+01"},              // leading zeros are fine in build metadata
        {"18446744073709551616.0.0", "none"},  // beyond 64 bits
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(show(parse_lenient_version(text)), expected) << text;
}

TEST(CompareVersions, OrdersBySemanticVersionThenBuildThenBytes) {
    using O = VersionOrder;
    struct Case {
        const char* a;
        const char* b;
        O expected;
    };
    // Build metadata breaks semantic ties: no build sorts before any build, numeric identifiers
    // compare by value and on equal value the shorter text first (+0 < +00, +1 < +01), numbers
    // sort before letters, and more identifiers win after an equal prefix. When either side is not
    // a version, the texts compare as unsigned bytes, so 1.10.x sorts below 1.9.0.
    const Case cases[] = {
        {"1.2", "1.2.0", O::Equal},
        {"V1.2.0", "1.2.0", O::Equal},
        {"1.0.0-rc.1", "1.0.0", O::Less},
        {"1.0.0-alpha.10", "1.0.0-alpha.9", O::Greater},
        {"1.0.0-alpha.beta", "1.0.0-alpha.1", O::Greater},
        {"1.0.0-alpha", "1.0.0-alpha.1", O::Less},
        {"1.0.0+2", "1.0.0+1", O::Greater},
        {"1.0.0", "1.0.0+1", O::Less},
        {"1.0.0+0", "1.0.0+00", O::Less},
        {"1.0.0+00", "1.0.0+1", O::Less},
        {"1.0.0+1", "1.0.0+01", O::Less},
        {"1.0.0+01", "1.0.0+2", O::Less},
        {"1.0.0+2", "1.0.0+10", O::Less},
        {"1.0.0+9", "1.0.0+a", O::Less},
        {"1.0.0+a.b", "1.0.0+a", O::Greater},
        {"1.10.0", "1.9.0", O::Greater},
        {"1.10.x", "1.9.0", O::Less},   // not a version: byte order
        {"beta", "1.0.0", O::Greater},  // 'b' > '1'
        {"abc", "abcd", O::Less},       // a prefix is smaller
        {"\xC3\xA9", "z", O::Greater},  // bytes compare unsigned
        {"x", "x", O::Equal},
    };
    for (const Case& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// The manifest address and notes are derived from the version text, so each listed entry can be
// traced back to its source.
AvailableVersion available(const std::string& v) {
    AvailableVersion a;
    a.version = v;
    a.manifestUrl = v + ".json";
    a.releaseNotes = {"n" + v};
    return a;
}

PluginManifest manifest_with(const std::string& version, const std::vector<std::string>& others) {
    PluginManifest m;
    m.pluginId = "p";
    m.displayName = "P";
    m.version = version;
    m.releaseDate = "2026-02-01";
    m.releaseNotes = {"current"};
    for (const auto& o : others) m.availableVersions.push_back(available(o));
    return m;
}

std::vector<std::string> versions_of(const std::vector<VersionEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.version);
    return out;
}

TEST(VersionList, CurrentFirstThenOthersNewestFirstWithRelations) {
    // The other 1.5.0, whose text equals the current one, is dropped while v1.5.0 stays; installed
    // 1.2.0 makes 1.2 the installed row by lenient equality.
    auto list = build_version_list(manifest_with("1.5.0", {"1.0.0", "1.5.0", "2.0.0", "v1.5.0", "1.2"}), "1.2.0");
    EXPECT_EQ(versions_of(list), (std::vector<std::string>{"1.5.0", "2.0.0", "v1.5.0", "1.2", "1.0.0"}));
    EXPECT_TRUE(list[0].isCurrent);
    EXPECT_EQ(list[0].releaseNotes, std::vector<std::string>{"current"});
    EXPECT_EQ(list[0].releaseDate, OptString("2026-02-01"));
    EXPECT_FALSE(list[1].isCurrent);
    EXPECT_EQ(list[1].releaseNotes, std::vector<std::string>{"n2.0.0"});
    // Judged against 1.2.0: every row above 1.2 is newer and 1.0.0 is older.
    const VersionRelation expected[] = {VersionRelation::Newer, VersionRelation::Newer, VersionRelation::Newer,
                                        VersionRelation::Installed, VersionRelation::Older};
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].relation, expected[i]) << list[i].version;
}

TEST(VersionList, EqualVersionsKeepManifestOrderAndNoInstallGivesNotInstalled) {
    auto list = build_version_list(manifest_with("3.0.0", {"1.0", "1.0.0", "V1.0.0"}), std::nullopt);
    // 1.0, 1.0.0 and V1.0.0 are equal versions, so they keep manifest order behind the current
    // one.
    EXPECT_EQ(versions_of(list), (std::vector<std::string>{"3.0.0", "1.0", "1.0.0", "V1.0.0"}));
    for (const auto& e : list) EXPECT_EQ(e.relation, VersionRelation::NotInstalled);

    auto single = build_version_list(manifest_with("1.0.0", {}), std::nullopt);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_TRUE(single[0].isCurrent);
}

TEST(VersionList, CurrentStaysFirstAndInconsistentMixesStillSortEveryElementOnce) {
    // 1.10.0 > 1.9.0 (versions), 1.9.0 > 1.2x (bytes), 1.2x > 1.10.0 (bytes): a cycle.
    std::vector<std::string> mixed = {"1.2x", "1.9.0", "1.10.0", "0.1", "zzz", "1.2x"};
    // The duplicate 1.2x is kept twice, so the seven rows are checked as a multiset: none lost or
    // repeated despite the cycle.
    auto list = build_version_list(manifest_with("0.0.1", mixed), "1.9.0");
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list[0].version, "0.0.1");
    auto got = versions_of(list);
    // The current row is removed and both sides sorted, since the order among the cyclic texts is
    // not fixed.
    got.erase(got.begin());
    auto want = mixed;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

// A long list of texts that all read as versions (so the order is a strict
// weak order): newest first, equal versions in manifest order, exactly as a
// stable sort by the same order gives it.
TEST(VersionList, LongListsAreSortedNewestFirstAndStably) {
    std::vector<std::string> texts;
    // A fixed seed makes the xorshift sequence, and so the whole test, reproducible.
    std::uint64_t x = 88172645463325252ull;
    auto next = [&] {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return x;
    };
    for (int i = 0; i < 5000; ++i) {
        // Major 0 to 2 and minor 0 to 11 give many equal versions, so stability is really
        // exercised.
        std::string v = std::to_string(next() % 3) + "." + std::to_string(next() % 12);
        // Each text takes one of five forms (v-prefixed, full, pre-release, build or bare), all of
        // which parse.
        switch (next() % 5) {
            case 0: v = "v" + v; break;  // 1.2 = v1.2 = 1.2.0
            case 1: v += ".0"; break;
            case 2: v += ".0-rc." + std::to_string(next() % 3); break;
            case 3: v += ".0+" + std::to_string(next() % 3); break;
            default: break;
        }
        texts.push_back(v);
    }
    // The current 9.9.9 cannot equal any generated text, whose major is at most 2, so nothing is
    // dropped and the list has exactly one extra row.
    auto list = build_version_list(manifest_with("9.9.9", texts), std::nullopt);
    ASSERT_EQ(list.size(), texts.size() + 1);
    std::vector<std::size_t> expected(texts.size());
    for (std::size_t k = 0; k < expected.size(); ++k) expected[k] = k;
    // Using Greater as the less-than of a stable sort gives newest first with ties in index order,
    // the expected sequence.
    std::stable_sort(expected.begin(), expected.end(), [&](std::size_t a, std::size_t b) {
        return compare_versions(texts[a], texts[b]) == VersionOrder::Greater;
    });
    for (std::size_t k = 0; k < expected.size(); ++k) {
        ASSERT_EQ(list[k + 1].version, texts[expected[k]]) << k;
        // Each entry keeps its own notes (the manifest's "n" + version).
        ASSERT_EQ(list[k + 1].releaseNotes, std::vector<std::string>{"n" + texts[expected[k]]}) << k;
    }
}

}  // namespace
}  // namespace qsp
