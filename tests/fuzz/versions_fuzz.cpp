// Version texts: the lenient reading, the order and the version list.
// The input is split at line feeds into texts. Checks, besides no crash, no
// undefined behaviour and no leak:
//   - a version read leniently is written back in a form that reads strictly
//     as the same version;
//   - the order is reflexive and antisymmetric for any two texts;
//   - on every triple of texts that all read as versions it is a strict weak
//     order (transitive, and equal texts rank alike against a third);
//   - the version list keeps every element once, the current release first;
//     when every text is a version it is newest first, and equal versions
//     keep their manifest order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/versions.hpp"

namespace {

using namespace qsp;

[[noreturn]] void fail(const char* what, const std::vector<std::string>& texts) {
    std::fprintf(stderr, "%s\n", what);
    for (const std::string& t : texts) std::fprintf(stderr, "  [%s]\n", t.c_str());
    std::abort();
}

int as_int(VersionOrder o) { return static_cast<int>(o); }

void check_reading(const std::string& text) {
    auto v = parse_lenient_version(text);
    if (!v) return;
    std::string written = semver_text(*v);
    auto back = parse_strict_version(written);
    if (!back || compare_semver(*back, *v) != 0 || back->pre != v->pre || back->build != v->build)
        fail("a lenient reading does not write back", {text, written});
}

void check_triple(const std::string& a, const std::string& b, const std::string& c) {
    const std::vector<std::string> texts{a, b, c};
    if (compare_versions(a, a) != VersionOrder::Equal) fail("not reflexive", texts);
    const int ab = as_int(compare_versions(a, b)), ba = as_int(compare_versions(b, a));
    if (ab != -ba) fail("not antisymmetric", texts);
    if (!parse_lenient_version(a) || !parse_lenient_version(b) || !parse_lenient_version(c)) return;
    const int bc = as_int(compare_versions(b, c)), ac = as_int(compare_versions(a, c));
    if (ab < 0 && bc < 0 && ac >= 0) fail("less is not transitive", texts);
    if (ab > 0 && bc > 0 && ac <= 0) fail("greater is not transitive", texts);
    if (ab == 0 && bc == 0 && ac != 0) fail("equal is not transitive", texts);
    if (ab == 0 && ac != bc) fail("equal versions rank differently against a third", texts);
}

void check_list(const std::vector<std::string>& texts) {
    if (texts.empty()) return;
    PluginManifest m;
    m.version = texts[0];
    std::map<std::string, int> expected;
    bool all_versions = true;
    for (std::size_t k = 1; k < texts.size(); ++k) {
        AvailableVersion v;
        v.version = texts[k];
        v.releaseNotes = {std::to_string(k)};  // the manifest position
        m.availableVersions.push_back(v);
        if (texts[k] != m.version) {
            ++expected[texts[k]];
            if (!parse_lenient_version(texts[k])) all_versions = false;
        }
    }
    std::optional<std::string> installed;
    if (texts.size() > 1) installed = texts[1];
    std::vector<VersionEntry> list = build_version_list(m, installed);
    if (list.empty() || list[0].version != m.version || !list[0].isCurrent) fail("current release not first", texts);
    std::map<std::string, int> got;
    for (std::size_t k = 1; k < list.size(); ++k) {
        if (list[k].isCurrent) fail("a listed version marked current", texts);
        ++got[list[k].version];
    }
    if (got != expected) fail("the list lost or repeated an element", texts);
    for (const VersionEntry& e : list) {
        VersionRelation want = VersionRelation::NotInstalled;
        if (installed) {
            switch (compare_versions(e.version, *installed)) {
                case VersionOrder::Greater: want = VersionRelation::Newer; break;
                case VersionOrder::Equal: want = VersionRelation::Installed; break;
                case VersionOrder::Less: want = VersionRelation::Older; break;
            }
        }
        if (e.relation != want) fail("wrong relation", texts);
    }
    if (!all_versions) return;
    for (std::size_t k = 1; k + 1 < list.size(); ++k) {
        VersionOrder o = compare_versions(list[k].version, list[k + 1].version);
        if (o == VersionOrder::Less) fail("not newest first", texts);
        if (o == VersionOrder::Equal && std::stoi(list[k].releaseNotes[0]) > std::stoi(list[k + 1].releaseNotes[0]))
            fail("equal versions left their manifest order", texts);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> texts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = input.find('\n', start);
        texts.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    for (const std::string& t : texts) check_reading(t);
    // Every ordered triple of the first six texts.
    const std::size_t n = texts.size() < 6 ? texts.size() : 6;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t k = 0; k < n; ++k) check_triple(texts[i], texts[j], texts[k]);
    check_list(texts);
    return 0;
}
