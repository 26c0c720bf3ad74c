// Reading rules of the catalog records (index, entry, manifest, package,
// available version) and of the catalog cache, and the cache's written form.
#include <gtest/gtest.h>

#include <string>

#include "state/json.hpp"
#include "support/json_errors.hpp"

namespace qsp {
namespace {

using test::reader_message::error_of;

// Checks how the catalog records are read from text, and how the catalog cache is written and then
// read back. Each Rules test first reads good documents, then runs a table of Case pairs through
// the reader_message error_of, comparing the reader's message without its position. ENTRY and
// PACKAGE are complete object-form records. index_with, manifest_with and with_package wrap
// entries, extra members or one package into a full document, so that a case changes only what it
// tests. A record may be an object with named members or an array of members in declaration order.
// The cache tests write sample_cache with to_json and to_pretty_json and require that the text
// reads back equal, and that damaged copies fail only with a reading error.
struct Case {
    std::string text;
    const char* error;
};

const char* ENTRY = R"({"pluginId": "p", "displayName": "P", "manifestUrl": "m.json"})";
const char* PACKAGE =
    R"({"platform": "windows", "arch": "x86_64", "downloadUrl": "P.zip", "sha256": "ab",
        "packageType": "zip", "bundleName": "P.ofx.bundle", "bundleIdentifier": "com.p",
        "installPath": "C:\\OFX"})";

// Joins the given entry texts into a plugins array; the result has no generatedAt, which the first
// reads show may be left out.
std::string index_with(const std::string& entries) { return R"({"plugins": [)" + entries + "]}"; }

std::string manifest_with(const std::string& extra) {
    // extra is pasted after the platforms array and before the closing brace, so it must begin
    // with a comma to add members.
    return R"({"pluginId": "p", "displayName": "P", "version": "1.0", "platforms": [)" + std::string(PACKAGE) + "]" +
           extra + "}";
}

std::string with_package(const std::string& package) {
    // Unlike manifest_with, the package text replaces PACKAGE entirely, so a case can drop members
    // or give the package in array form.
    return R"({"pluginId": "p", "displayName": "P", "version": "1.0", "platforms": [)" + package + "]}";
}

TEST(CatalogIndexJson, Rules) {
    PluginCatalogIndex idx = parse_catalog_index(R"({"plugins": []})");
    EXPECT_TRUE(idx.plugins.empty());
    EXPECT_EQ(idx.generatedAt, std::nullopt);
    // An explicit null for the optional generatedAt reads the same as leaving it out.
    EXPECT_EQ(parse_catalog_index(R"({"generatedAt": null, "plugins": []})").generatedAt, std::nullopt);

    // The first entry carries an unknown member with nested arrays and objects, which is skipped;
    // the second is an array holding only the three required elements.
    idx = parse_catalog_index(index_with(
        R"({"pluginId": "p", "displayName": "P", "manifestUrl": "m", "betaManifestUrl": null,
            "summary": "", "extra": {"a": [[1, 2], {"b": []}]}},
           ["q", "Q", "n"])"));
    ASSERT_EQ(idx.plugins.size(), 2u);
    EXPECT_EQ(idx.plugins[0].betaManifestUrl, std::nullopt);
    EXPECT_EQ(idx.plugins[0].summary, "");
    EXPECT_EQ(idx.plugins[0].iconUrl, std::nullopt);
    // The array form fills members by position, so three elements give pluginId, displayName and
    // manifestUrl and leave the other three unset.
    EXPECT_EQ(idx.plugins[1], (CatalogEntry{"q", "Q", "n", std::nullopt, std::nullopt, std::nullopt}));

    const Case cases[] = {
        {"{}", "missing field `plugins`"},
        {R"({"plugins": null})", "invalid type: null, expected a sequence"},
        {R"({"generatedAt": 5, "plugins": []})", "invalid type: integer `5`, expected a string"},
        {"null", "invalid type: null, expected struct PluginCatalogIndex"},
        {index_with(std::string(ENTRY) + R"(, {"pluginId": "q", "displayName": "Q"}, )" + ENTRY),
         "missing field `manifestUrl`"},
        {index_with(R"({"pluginId": "p", "displayName": "P", "manifestUrl": "m", "iconUrl": null,
                        "iconUrl": "i.png"})"),
         "duplicate field `iconUrl`"},
        {index_with(R"({"pluginId": "p", "displayName": "P", "manifestUrl": "m", "x": [1,}])"), "expected value"},
        {index_with(R"({"PluginId": "p", "displayName": "P", "manifestUrl": "m"})"), "missing field `pluginId`"},
        {index_with(R"(["p", "P"])"), "invalid length 2, expected struct CatalogEntry with 6 elements"},
        {index_with(R"(["p", "P", "m", null, null, null, null])"), "trailing characters"},
        {index_with("\"p\""), "invalid type: string \"p\", expected struct CatalogEntry"},
        {R"([null])", "invalid length 1, expected struct PluginCatalogIndex with 2 elements"},
    };
    // A missing required field is reported even when only the second of three entries lacks it. A
    // repeated member fails even if its first value was null. An unknown member's value must still
    // be well formed. Keys are case-sensitive. In array form, too few elements give an
    // invalid-length message naming the record's full member count, an extra element gives
    // trailing characters, and a bare string where a record belongs is a wrong type.
    for (const auto& c : cases) EXPECT_EQ(error_of(parse_catalog_index, c.text), c.error) << c.text;
}

TEST(PluginManifestJson, Rules) {
    PluginManifest m = parse_plugin_manifest(manifest_with(""));
    EXPECT_TRUE(m.releaseNotes.empty());
    EXPECT_TRUE(m.availableVersions.empty());
    ASSERT_EQ(m.platforms.size(), 1u);
    EXPECT_EQ(m.platforms[0].installPath, "C:\\OFX");
    EXPECT_TRUE(m.platforms[0].hostProcesses.empty());

    m = parse_plugin_manifest(manifest_with(
        R"(, "releaseNotes": ["a", "b"], "availableVersions": [
            {"version": "0.9", "manifestUrl": "0.9.json", "releaseNotesUrl": "x"},
            ["0.8", null, "0.8.json"]])"));
    EXPECT_EQ(m.releaseNotes, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(m.availableVersions.size(), 2u);
    // Both forms give equal records: the object's releaseNotesUrl is not among the stored members,
    // and the array's null second element leaves that member unset.
    EXPECT_EQ(m.availableVersions[0], (AvailableVersion{"0.9", std::nullopt, "0.9.json", {}}));
    EXPECT_EQ(m.availableVersions[1], (AvailableVersion{"0.8", std::nullopt, "0.8.json", {}}));

    EXPECT_TRUE(parse_plugin_manifest(R"({"pluginId": "p", "displayName": "P", "version": "1",
                                          "platforms": []})")
                    .platforms.empty());
    // The array form may stop anywhere after its last required position.
    m = parse_plugin_manifest(R"(["p", "P", "1", null, null, [], null, null, []])");
    EXPECT_EQ(m.version, "1");

    const Case cases[] = {
        {R"(["p", "P", "1", null, null])", "invalid length 8, expected struct PluginManifest with 10 elements"},
        {manifest_with(R"(, "releaseNotes": null)"), "invalid type: null, expected a sequence"},
        {manifest_with(R"(, "releaseNotes": ["a", null])"), "invalid type: null, expected a string"},
        {R"({"pluginId": "p", "displayName": "P", "version": "1"})", "missing field `platforms`"},
        {R"({"pluginId": "p", "displayName": "P"})", "missing field `version`"},
        {manifest_with(R"(, "availableVersions": [{"version": "0.9"}])"), "missing field `manifestUrl`"},
        {manifest_with(R"(, "availableVersions": [["0.9", null]])"),
         "invalid length 2, expected struct AvailableVersion with 4 elements"},
        {manifest_with(R"(, "availableVersions": {})"), "invalid type: map, expected a sequence"},
    };
    // A required list given as null, or holding a null, fails on the type. With several members
    // missing, the first absent one in declaration order is named (version before platforms). An
    // object where a list is required is described as a map.
    for (const auto& c : cases) EXPECT_EQ(error_of(parse_plugin_manifest, c.text), c.error) << c.text;
}

TEST(PlatformPackageJson, Rules) {
    // Builds a manifest whose single package has every required member except packageType, which
    // each caller adds together with any other members; members must begin with a comma.
    auto package = [](const std::string& members) {
        return with_package(R"({"platform": "windows", "arch": "any", "sha256": "ab",
            "bundleName": "P.ofx.bundle", "bundleIdentifier": "id", "installPath": "C:\\OFX")" +
                            members + "}");
    };
    // packageType also accepts the single-key map form, here for the variant written `tar.gz`; the
    // absent downloadUrl reads as nullopt.
    PluginManifest m = parse_plugin_manifest(package(R"(, "packageType": {"tar.gz": null})"));
    EXPECT_EQ(m.platforms[0].packageType, PackageType::TarGz);
    EXPECT_EQ(m.platforms[0].downloadUrl, std::nullopt);
    m = parse_plugin_manifest(package(R"(, "packageType": "bundleDir", "downloadUrl": null,
                                          "hostProcesses": ["Resolve.exe"], "extra": {"a": [1]})"));
    EXPECT_EQ(m.platforms[0].packageType, PackageType::BundleDir);
    EXPECT_EQ(m.platforms[0].downloadUrl, std::nullopt);
    EXPECT_EQ(m.platforms[0].hostProcesses, (std::vector<std::string>{"Resolve.exe"}));
    // Array form: downloadUrl, minManagerVersion and hostProcesses keep their defaults.
    m = parse_plugin_manifest(with_package(R"(["", "x86_64", null, "ab", "zip", "B", "id", "C:\\"])"));
    // An empty platform name is read without complaint.
    EXPECT_EQ(m.platforms[0].platform, "");
    EXPECT_EQ(m.platforms[0].minManagerVersion, std::nullopt);

    const Case cases[] = {
        {package(R"(, "packageType": "ZIP")"), "unknown variant `ZIP`, expected one of `zip`, `tar.gz`, `bundleDir`"},
        {package(R"(, "packageType": "tar")"), "unknown variant `tar`, expected one of `zip`, `tar.gz`, `bundleDir`"},
        {package(R"(, "packageType": {"tar.gz": 1})"), "invalid type: integer `1`, expected unit"},
        {package(R"(, "packageType": null)"), "expected value"},
        {package(R"(, "packageType": "zip", "minManagerVersion": null, "minManagerVersion": "1")"),
         "duplicate field `minManagerVersion`"},
        {package(R"(, "packageType": "zip", "hostProcesses": null)"), "invalid type: null, expected a sequence"},
        {with_package(R"({"platform": "windows", "sha256": "ab", "packageType": "zip",
                          "bundleName": "B", "bundleIdentifier": "id"})"),
         "missing field `arch`"},
        {with_package(R"(["windows", "any", null, "ab", "zip", "B", "id"])"),
         "invalid length 7, expected struct PlatformPackage with 10 elements"},
        {with_package(R"(["windows", "any"])"), "invalid length 3, expected struct PlatformPackage with 10 elements"},
        {with_package("7"), "invalid type: integer `7`, expected struct PlatformPackage"},
    };
    // Variant names are exact, so `ZIP` and `tar` fail. A null packageType gives a plain `expected
    // value` rather than the type error that a null list member gives. An object lacking arch is
    // reported on arch, the first absent member in declaration order. A number where a package
    // belongs is a wrong type.
    for (const auto& c : cases) EXPECT_EQ(error_of(parse_plugin_manifest, c.text), c.error) << c.text;
}

// Fills many kinds of member: a quote and a non-ASCII character in the display name, a tab in a
// release note, a tar.gz and a zip package, present and absent optional members, empty and
// non-empty lists, and a non-default channel. The round trip therefore exercises escaping, nulls
// and enumeration names.
CatalogCacheFile sample_cache() {
    PlatformPackage pkg{"windows",      "x86_64", "https://h/P.zip",        "ab",    PackageType::TarGz,
                        "P.ofx.bundle", "com.p",  "C:\\Program Files\\OFX", "0.4.0", {"Resolve.exe", "Fusion.exe"}};
    PlatformPackage bare{"mac", "any", std::nullopt, "", PackageType::Zip, "P.ofx.bundle", "", "/L", std::nullopt, {}};
    PluginManifest m{"p",
                     "Pé \"quoted\"",
                     "1.2.0",
                     "2024-05-01",
                     std::nullopt,
                     {"line 1", "line\t2"},
                     std::nullopt,
                     "data:image/png;base64,AAAA",
                     {pkg, bare},
                     {AvailableVersion{"1.1.0", std::nullopt, "https://h/1.1.0.json", {}},
                      AvailableVersion{"1.0.0", "2024-01-01", "https://h/1.0.0.json", {"x"}}}};
    CatalogEntry e{"p", "P", "https://h/p.json", std::nullopt, "https://h/p.png", "Summary"};
    // version is left at its default, which the written text shows as 1.
    CatalogCacheFile c;
    c.source = "https://h/index.json";
    c.channel = Channel::Beta;
    c.cachedAt = "2024-05-01T10:00:00.5+00:00";
    c.plugins = {CachedCatalogPlugin{e, m}};
    return c;
}

TEST(CatalogCacheJson, WrittenFormAndRoundTrip) {
    CatalogCacheFile c = sample_cache();
    Json j;
    to_json(j, c);
    std::string text = to_pretty_json(j);
    // Members are written in a fixed order with two-space indentation; only the text before
    // plugins is compared exactly, and the rest is probed by substrings.
    EXPECT_EQ(text.substr(0, text.find("\"plugins\"")),
              "{\n"
              "  \"version\": 1,\n"
              "  \"source\": \"https://h/index.json\",\n"
              "  \"channel\": \"beta\",\n"
              "  \"cachedAt\": \"2024-05-01T10:00:00.5+00:00\",\n"
              "  ");
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(text.find("\n    {\n      \"entry\": {\n        \"pluginId\": \"p\",\n"), std::string::npos);
    // Absent optional members are written as explicit null and empty lists as [], rather than
    // being left out.
    EXPECT_NE(text.find("\"betaManifestUrl\": null"), std::string::npos);
    EXPECT_NE(text.find("\"releaseNotesUrl\": null"), std::string::npos);
    EXPECT_NE(text.find("\"hostProcesses\": []"), std::string::npos);
    EXPECT_NE(text.find("\"packageType\": \"tar.gz\""), std::string::npos);
    // Reading back must give an equal value, so every written member, nulls included, has to map
    // to the same value it came from.
    EXPECT_EQ(parse_catalog_cache(text), c);

    // A manifest read from a document, written into the cache and read back
    // is unchanged; skipped members are not written.
    PluginManifest m = parse_plugin_manifest(manifest_with(R"(, "unknown": {"deep": [1]})"));
    CatalogCacheFile one;
    one.source = "s";
    one.cachedAt = "t";
    // The entry also comes from the reader, so both halves of the cached plugin have been read
    // before they are written.
    one.plugins = {CachedCatalogPlugin{parse_catalog_index(index_with(ENTRY)).plugins[0], m}};
    Json j2;
    to_json(j2, one);
    std::string text2 = to_pretty_json(j2);
    EXPECT_EQ(text2.find("unknown"), std::string::npos);
    EXPECT_EQ(parse_catalog_cache(text2), one);
    EXPECT_EQ(parse_catalog_cache(text2).plugins[0].manifest, m);
}

TEST(CatalogCacheJson, DamagedTextIsAlwaysAReadingError) {
    Json j;
    to_json(j, sample_cache());
    const std::string text = to_pretty_json(j);
    // Every cut-off text and every text with one byte replaced either reads
    // or fails with a positioned reading error; nothing reads past the end.
    for (std::size_t n = 0; n < text.size(); ++n) {
        // The full text ends with the object's closing brace, so every shorter prefix, the empty
        // one included, is an incomplete value and must throw JsonError.
        EXPECT_THROW(parse_catalog_cache(text.substr(0, n)), JsonError) << n;
    }
    // These bytes break strings, escapes, nesting, separators and numbers, and include two
    // non-ASCII bytes.
    const char replacements[] = {'\0', '"', '\\', '{', ']', ',', '-', 'e', '\xC3', '\xFF'};
    for (std::size_t n = 0; n < text.size(); ++n) {
        for (char r : replacements) {
            std::string damaged = text;
            damaged[n] = r;
            // A replacement can leave valid text, so success is allowed; a JsonError must carry a
            // line of at least 1, and any other exception type escapes and fails the test.
            try {
                parse_catalog_cache(damaged);
            } catch (const JsonError& e) {
                EXPECT_GE(e.line(), 1u);
            }
        }
    }
}

TEST(CatalogCacheJson, Rules) {
    // Builds a cache with the given raw version text; rest is inserted after the empty plugins
    // array, so it must begin with a comma.
    auto cache = [](const std::string& version, const std::string& rest = "") {
        return R"({"version": )" + version + R"(, "source": "s", "cachedAt": "t", "plugins": [])" + rest + "}";
    };
    CatalogCacheFile c = parse_catalog_cache(cache("2"));
    EXPECT_EQ(c.version, 2u);
    // channel may be left out and then reads as Stable.
    EXPECT_EQ(c.channel, Channel::Stable);
    EXPECT_TRUE(c.plugins.empty());
    // The largest u32 value, 4294967295, is accepted.
    EXPECT_EQ(parse_catalog_cache(cache("4294967295")).version, 4294967295u);
    // In array form channel is the third element, between source and cachedAt.
    EXPECT_EQ(parse_catalog_cache(R"([1, "s", "beta", "t", []])").channel, Channel::Beta);

    const Case cases[] = {
        {cache("1.0"), "invalid type: floating point `1.0`, expected u32"},
        {cache("1e0"), "invalid type: floating point `1.0`, expected u32"},
        {cache("\"1\""), "invalid type: string \"1\", expected u32"},
        {cache("-1"), "invalid value: integer `-1`, expected u32"},
        {cache("4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {cache("null"), "invalid type: null, expected u32"},
        {cache("1e400"), "number out of range"},
        {cache("1", R"(, "channel": "Beta")"), "unknown variant `Beta`, expected `stable` or `beta`"},
        {"{}", "missing field `version`"},
        {R"({"version": 1})", "missing field `source`"},
        {R"({"version": 1, "source": "s", "plugins": []})", "missing field `cachedAt`"},
        {R"({"version": 1, "source": "s", "cachedAt": "t"})", "missing field `plugins`"},
        {R"({"version": 1, "source": "s", "cachedAt": "t", "plugins": [{"entry": )" + std::string(ENTRY) + "}]}",
         "missing field `manifest`"},
        {R"({"version": 1, "source": "s", "cachedAt": "t", "plugins": [{}]})", "missing field `entry`"},
        {R"([1, "s", "stable", "t"])", "invalid length 4, expected struct CatalogCacheFile with 5 elements"},
        {R"([1, "s"])", "invalid length 2, expected struct CatalogCacheFile with 5 elements"},
        {R"({"version": 1, "source": "s", "cachedAt": "t", "plugins": [[null]]})",
         "invalid type: null, expected struct CatalogEntry"},
        {R"({"version": 1, "source": "s", "cachedAt": "t", "plugins": [[]]})",
         "invalid length 0, expected struct CachedCatalogPlugin with 2 elements"},
    };
    // version needs an integer token. 1.0 and 1e0 are floating point even though they are whole,
    // and a string is not converted. -1 and 4294967296 (2^32) are invalid values rather than wrong
    // types. A number beyond the floating-point range fails during reading, before any type check.
    // A cache entry is checked for entry before manifest.
    for (const auto& c2 : cases) EXPECT_EQ(error_of(parse_catalog_cache, c2.text), c2.error) << c2.text;
}

// The cache's version is the one unsigned 32-bit member: every integer is of
// the right type, and one outside 0 to 4294967295 is an invalid value,
// however large; -0 is the integer 0.
TEST(CatalogCacheJson, VersionNumbersAtTheBoundaries) {
    auto cache = [](const std::string& version) {
        return R"({"version": )" + version + R"(, "source": "s", "cachedAt": "t", "plugins": []})";
    };
    EXPECT_EQ(parse_catalog_cache(cache("-0")).version, 0u);
    EXPECT_EQ(parse_catalog_cache(cache("0")).version, 0u);
    const Case cases[] = {
        {cache("9223372036854775807"), "invalid value: integer `9223372036854775807`, expected u32"},
        {cache("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected u32"},
        {cache("18446744073709551615"), "invalid value: integer `18446744073709551615`, expected u32"},
        {cache("18446744073709551616"), "invalid value: integer `18446744073709551616`, expected u32"},
        {cache("-9223372036854775808"), "invalid value: integer `-9223372036854775808`, expected u32"},
        {cache("-9223372036854775809"), "invalid value: integer `-9223372036854775809`, expected u32"},
        {cache("-18446744073709551616"), "invalid value: integer `-18446744073709551616`, expected u32"},
        {cache("-0.0"), "invalid type: floating point `-0.0`, expected u32"},
        {cache("1e400"), "number out of range"},
        {cache("1" + std::string(400, '0')), "number out of range"},
    };
    // -0.0 has a fraction, so unlike -0 it is a wrong type; a 1 followed by 400 zeros has no
    // exponent but exceeds the floating-point range, so it fails like 1e400.
    for (const auto& c : cases) EXPECT_EQ(error_of(parse_catalog_cache, c.text), c.error) << c.text;
    // The json_what error_of keeps the position. `{"version": ` takes twelve columns and the
    // twenty digits end at column 32, so the error points at the number's last character.
    EXPECT_EQ(test::json_what::error_of(parse_catalog_cache, cache("18446744073709551616")),
              "invalid value: integer `18446744073709551616`, expected u32 at line 1 column 32");
}

}  // namespace
}  // namespace qsp
