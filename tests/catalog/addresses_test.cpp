/*
 * Checks how catalog addresses are chosen and combined. It covers picking an entry's stable or
 * beta manifest address, joining a reference onto a base by web, Windows or POSIX rules, and
 * resolving the addresses inside entries and manifests. It also covers picking this machine's
 * Windows package and refusing local references from a web catalog. The case tables list base,
 * reference and expected result, so a change to resolve_url fails exactly the rows it affects. The
 * last test fixes which strings count as web addresses and how a path is taken from a file
 * address.
 */
#include <gtest/gtest.h>

#include <utility>

#include "catalog/addresses.hpp"
#include "base/error.hpp"

namespace qsp {
namespace {

// Builds an entry with fixed stable manifest and icon addresses, so each case varies only the beta
// address.
CatalogEntry entry(OptString beta) {
    CatalogEntry e;
    e.pluginId = "p";
    e.displayName = "P";
    e.manifestUrl = "stable.json";
    e.betaManifestUrl = std::move(beta);
    e.iconUrl = "icon.png";
    return e;
}

TEST(EntryForChannel, BetaTakesANonBlankBetaAddressUntrimmed) {
    CatalogEntry original = entry(std::string("  beta.json "));
    CatalogEntry stable = entry_for_channel(original, Channel::Stable);
    // Stable returns the entry unchanged, its beta address included.
    EXPECT_EQ(stable, original);

    // Beta copies a non-blank beta address into manifestUrl exactly as written, surrounding spaces
    // kept, and clears betaManifestUrl in the copy.
    CatalogEntry beta = entry_for_channel(original, Channel::Beta);
    EXPECT_EQ(beta.manifestUrl, "  beta.json ");
    EXPECT_FALSE(beta.betaManifestUrl.has_value());
    EXPECT_EQ(original.betaManifestUrl, OptString("  beta.json "));  // the input is untouched

    // Blankness is checked beyond ASCII: an ideographic space (U+3000) falls back to the stable
    // address just like an empty string or tabs and spaces.
    for (const char* blank : {"", " \t ", "\u3000"}) {
        CatalogEntry b = entry_for_channel(entry(std::string(blank)), Channel::Beta);
        EXPECT_EQ(b.manifestUrl, "stable.json") << "[" << blank << "]";
        EXPECT_FALSE(b.betaManifestUrl.has_value());
    }
    CatalogEntry none = entry_for_channel(entry(std::nullopt), Channel::Beta);
    EXPECT_EQ(none.manifestUrl, "stable.json");
}

TEST(ResolveUrl, WebBasesCutAtTheLastSlash) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"https://server/catalog/index.json", "plugins/a.json", "https://server/catalog/plugins/a.json"},
        {"https://server/catalog/index.json", "../a.json", "https://server/catalog/../a.json"},
        {"https://server/catalog/index.json", "/a.json", "https://server/catalog//a.json"},
        {"https://server/catalog/index.json?path=x/y", "a.json", "https://server/catalog/index.json?path=x/a.json"},
        {"https://server", "a.json", "https://a.json"},
        {"https://server/catalog/index.json", "", "https://server/catalog/"},
        {"http://server/c/i.json", "  a.json", "http://server/c/  a.json"},
        {"https://server/c/i.json", "data:image/png;base64,AA", "https://server/c/data:image/png;base64,AA"},
        {"https://server/c/i.json", "https://other/x.json", "https://other/x.json"},
        {"https://server/c/i.json", "http://other/x.json", "http://other/x.json"},
        {"https://server/c/i.json", "file://x/y", "file://x/y"},
        {"https://server/c/i.json", "HTTPS://other/x", "https://server/c/HTTPS://other/x"},
    };
    // Web bases must give the same answer under both path rules, so each row is checked twice.
    for (const auto& [base, ref, want] : cases) {
        EXPECT_EQ(resolve_url(base, ref, PathRules::Windows), want) << base << " + " << ref;
        EXPECT_EQ(resolve_url(base, ref, PathRules::Posix), want) << base << " + " << ref;
    }
}

TEST(ResolveUrl, LocalBasesByWindowsRules) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"C:\\catalog\\index.json", "icons/a.png", "C:\\catalog\\icons/a.png"},
        {"file://C:/catalog/index.json", "a.json", "C:/catalog\\a.json"},
        {"index.json", "a.json", "a.json"},
        {"C:\\", "a.json", "a.json"},
        {"C:", "a.json", "a.json"},
        {"", "a.json", "a.json"},
        {"\\\\server\\share\\", "a.json", "a.json"},
        {"\\\\server\\share\\cat\\index.json", "a.json", "\\\\server\\share\\cat\\a.json"},
        {"C:\\catalog\\index.json", "", "C:\\catalog\\"},
        {"C:\\catalog\\index.json", "\\a.png", "C:\\a.png"},
        {"C:\\catalog\\index.json", "C:a.png", "C:a.png"},
        {"C:\\catalog\\index.json", "D:notes.txt", "D:notes.txt"},
        {"C:\\catalog\\index.json", "data:x", "C:\\catalog\\data:x"},
        {"X:\\any", "C:\\icons\\a.png", "C:\\icons\\a.png"},
        {"X:\\any", "C:/icons/a.png", "C:/icons/a.png"},
        {"X:\\any", "\\\\server\\share\\a.png", "\\\\server\\share\\a.png"},
        {"X:\\any", "\\\\?\\C:\\a.png", "\\\\?\\C:\\a.png"},
        {"X:\\any", "\\\\.\\dev", "\\\\.\\dev"},
        {"X:\\any\\", "x", "X:\\x"},
    };
    for (const auto& [base, ref, want] : cases)
        EXPECT_EQ(resolve_url(base, ref, PathRules::Windows), want) << base << " + " << ref;
}

TEST(ResolveUrl, LocalBasesByPosixRules) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/srv/catalog/index.json", "icons/a.png", "/srv/catalog/icons/a.png"},
        {"file:///srv/catalog/index.json", "a.json", "/srv/catalog/a.json"},
        {"file://relative/index.json", "a.json", "relative/a.json"},
        {"index.json", "a.json", "a.json"},
        {"/", "a.json", "a.json"},
        {"", "a.json", "a.json"},
        {"/index.json", "a.json", "/a.json"},
        {"/srv/catalog/", "a.json", "/srv/a.json"},
        {"/srv/catalog/index.json", "/etc/icon.png", "/etc/icon.png"},
        {"/srv/catalog/index.json", "", "/srv/catalog/"},
        {"/srv/catalog/index.json", "C:\\icons\\a.png", "/srv/catalog/C:\\icons\\a.png"},
    };
    for (const auto& [base, ref, want] : cases)
        EXPECT_EQ(resolve_url(base, ref, PathRules::Posix), want) << base << " + " << ref;
}

// Only members that hold a value are resolved. The entry icon resolves against the index address,
// and the manifest icon and release notes against the manifest address. The entry's manifestUrl
// and the available versions' addresses stay as written. Downloads wait for resolve_download_urls.
// An empty icon resolves to the manifest's folder itself.
TEST(ResolvePluginUrls, ResolvesPresentMembersOnly) {
    CatalogEntry e = entry(std::nullopt);
    PluginManifest m;
    m.iconUrl = "";
    m.releaseNotesUrl = "notes.html";
    AvailableVersion av;
    av.version = "0.9";
    av.manifestUrl = "old.json";
    m.availableVersions.push_back(av);
    PlatformPackage with;
    with.downloadUrl = "pkg/a.zip";
    PlatformPackage without;
    m.platforms = {with, without};

    resolve_plugin_urls("https://h/cat/index.json", "https://h/cat/m/p.json", e, m);
    EXPECT_EQ(e.iconUrl, OptString("https://h/cat/icon.png"));
    EXPECT_EQ(e.manifestUrl, "stable.json");
    EXPECT_EQ(m.iconUrl, OptString("https://h/cat/m/"));
    EXPECT_EQ(m.releaseNotesUrl, OptString("https://h/cat/m/notes.html"));
    EXPECT_EQ(m.availableVersions[0].manifestUrl, "old.json");
    EXPECT_EQ(m.platforms[0].downloadUrl, OptString("pkg/a.zip"));

    // Downloads resolve against the manifest address; a package without one stays empty.
    resolve_download_urls("https://h/cat/m/p.json", m);
    EXPECT_EQ(m.platforms[0].downloadUrl, OptString("https://h/cat/m/pkg/a.zip"));
    EXPECT_FALSE(m.platforms[1].downloadUrl.has_value());

    PluginManifest absent;
    CatalogEntry no_icon = entry(std::nullopt);
    no_icon.iconUrl.reset();
    resolve_plugin_urls("https://h/i.json", "https://h/m.json", no_icon, absent);
    EXPECT_FALSE(no_icon.iconUrl.has_value());
    EXPECT_FALSE(absent.iconUrl.has_value());
    EXPECT_FALSE(absent.releaseNotesUrl.has_value());
}

// A whitespace-only notes address is left as it was instead of being joined onto the manifest's
// folder.
TEST(ResolvePluginUrls, BlankReleaseNotesAddressStaysBlank) {
    CatalogEntry e = entry(std::nullopt);
    PluginManifest m;
    m.releaseNotesUrl = "   ";
    resolve_plugin_urls("https://h/i.json", "https://h/m/p.json", e, m);
    EXPECT_EQ(m.releaseNotesUrl, OptString("   "));
}

// Records platform and arch in bundleName so the chosen package can be identified.
PlatformPackage pkg(const char* platform, const char* arch) {
    PlatformPackage p;
    p.platform = platform;
    p.arch = arch;
    p.bundleName = std::string(platform) + "-" + arch;
    return p;
}

// The first package in list order whose platform is windows and arch is x86_64 or universal,
// letter case ignored, is chosen; arm64 is passed over.
TEST(SelectPlatformPackage, FirstWindowsPackageForThisMachine) {
    EXPECT_EQ(
        select_platform_package({pkg("windows", "arm64"), pkg("WINDOWS", "X86_64"), pkg("windows", "any")}).bundleName,
        "WINDOWS-X86_64");
    EXPECT_EQ(select_platform_package({pkg("macos", "any"), pkg("Windows", "Universal")}).bundleName,
              "Windows-Universal");
    // None of these lists match: x64 and amd64 are not read as x86_64, the platform text is not
    // trimmed, and an empty list fails the same way.
    for (const auto& list : {std::vector<PlatformPackage>{pkg("windows", "x64")},
                             std::vector<PlatformPackage>{pkg("windows", "amd64"), pkg("windows ", "any")},
                             std::vector<PlatformPackage>{}}) {
        try {
            select_platform_package(list);
            ADD_FAILURE() << "expected no package";
        } catch (const Error& e) {
            EXPECT_EQ(e.full(), "No package for windows x86_64");
        }
    }
}

// From a web base, any reference that is not a lowercase http(s) address is refused, uppercase
// HTTPS included. A local base may name any file.
TEST(ReferenceOrigin, WebDocumentsMayNotNameLocalFiles) {
    EXPECT_NO_THROW(check_reference_origin("https://h/i.json", "https://h/a.json"));
    EXPECT_NO_THROW(check_reference_origin("/srv/i.json", "/srv/a.json"));
    EXPECT_NO_THROW(check_reference_origin("file:///srv/i.json", "file:///etc/passwd"));
    for (const char* local :
         {"/etc/passwd", "file:///etc/passwd", "\\\\server\\share\\x.json", "C:\\x.json", "HTTPS://h/x"}) {
        try {
            check_reference_origin("https://h/i.json", local);
            ADD_FAILURE() << local;
        } catch (const Error& e) {
            EXPECT_EQ(e.full(), std::string(local) + " names a local file, which a catalog on the web may not do");
        }
    }
}

// One reading of an address for every caller: the catalog fetch, icons,
// relative references and package downloads.
TEST(AddressKinds, WebByExactPrefixLocalPathsWithoutFileScheme) {
    for (const char* web : {"http://h/x", "https://h/x", "http://"}) EXPECT_TRUE(is_web_address(web)) << web;
    for (const char* local : {"HTTP://h/x", "Https://h/x", "https:/h/x", "ftp://h/x", "file:///x", "/x", ""})
        EXPECT_FALSE(is_web_address(local)) << local;
    const std::pair<const char*, const char*> paths[] = {
        {"file:///srv/a.zip", "/srv/a.zip"},    {"file://C:\\a.zip", "C:\\a.zip"},          {"file://", ""},
        {"/srv/a.zip", "/srv/a.zip"},           {"FILE:///srv/a.zip", "FILE:///srv/a.zip"},  // the scheme is matched
                                                                                             // exactly
        {"file:///a%20b.zip", "/a%20b.zip"},                                                 // nothing is decoded
        {"file:/srv/a.zip", "file:/srv/a.zip"},
    };
    for (const auto& [address, path] : paths) EXPECT_EQ(local_address_path(address), path) << address;
}

}  // namespace
}  // namespace qsp
