/*
 * Checks the catalog cache file. It is written as pretty JSON with its folder created, and read
 * back only when version, source and channel all match. Unparsable content is reported on stderr
 * and ignored, missing or mismatched files are skipped silently, and an unreadable file becomes an
 * error. The Cache fixture also drives cached_catalog_plugin, which runs after an online load
 * failed. It serves one plugin from the cache, reports that plugin's package error, or else
 * rethrows the fixture's first error.
 */
#include <gtest/gtest.h>

#include "catalog/catalog_cache.hpp"
#include "catalog_fixtures.hpp"
#include "support/errors.hpp"
#include "support/test_env.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;

const std::string SOURCE = "https://h/catalog/index.json";

// A version 1 cache for SOURCE; the channel defaults to stable, and read_catalog_cache must be
// asked for the same channel.
CatalogCacheFile cache_of(std::vector<CachedCatalogPlugin> plugins, Channel channel = Channel::Stable) {
    CatalogCacheFile c;
    c.version = 1;
    c.source = SOURCE;
    c.channel = channel;
    c.cachedAt = "2026-03-01T10:00:00+00:00";
    c.plugins = std::move(plugins);
    return c;
}

// A cached plugin whose icon and notes addresses are already absolute, as stored caches hold them.
CachedCatalogPlugin cached(const std::string& id, std::vector<PlatformPackage> platforms) {
    CachedCatalogPlugin p;
    p.entry = test::make_entry(id, "plugins/" + id + ".json");
    p.entry.iconUrl = "https://h/catalog/icon.png";
    p.manifest = test::make_manifest(id, "1.0.0", std::move(platforms));
    p.manifest.releaseNotesUrl = "https://h/catalog/plugins/notes.html";
    return p;
}

class Cache : public ::testing::Test {
protected:
    fs::path dir = test::make_temp_dir("cache");
    fs::path path = dir / "nested" / "catalog-cache.json";
    // The online failure the fallback rethrows whenever it has no plugin to serve.
    Error first{"Failed to load the catalog index from " + SOURCE, Error("tcp connect error: refused")};

    // Returns the full text of whatever cached_catalog_plugin throws, or "<served>" when it
    // returns a plugin.
    std::string fallback_error(const std::string& id, Channel channel = Channel::Stable) {
        return test::error_of([&] { cached_catalog_plugin(path, SOURCE, channel, id, first); }, "<served>");
    }
};

TEST_F(Cache, WritesPrettyJsonCreatingTheFolderAndReadsItBack) {
    CatalogCacheFile c = cache_of({cached("a", {test::windows_package("C:\\ofx")})});
    write_catalog_cache(path, c);
    std::string text = test::read_file(path);
    // Two-space indentation, version then source first, and no final line feed.
    EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"source\": ", 0), 0u);
    EXPECT_NE(text.back(), '\n');
    auto back = read_catalog_cache(path, SOURCE, Channel::Stable);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c);
}

TEST_F(Cache, OnlyAMatchingVersionOneCacheIsUsedAndOthersAreSilent) {
    write_catalog_cache(path, cache_of({}));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(read_catalog_cache(path, SOURCE, Channel::Stable).has_value());
    // Sources are compared as exact text, so a trailing slash or an uppercase scheme counts as
    // another catalog.
    EXPECT_FALSE(read_catalog_cache(path, SOURCE + "/", Channel::Stable).has_value());
    EXPECT_FALSE(read_catalog_cache(path, "HTTPS://h/catalog/index.json", Channel::Stable).has_value());
    EXPECT_FALSE(read_catalog_cache(path, SOURCE, Channel::Beta).has_value());
    CatalogCacheFile v2 = cache_of({});
    v2.version = 2;
    write_catalog_cache(path, v2);
    EXPECT_FALSE(read_catalog_cache(path, SOURCE, Channel::Stable).has_value());
    // A missing file is just no cache, and none of these mismatches prints anything.
    EXPECT_FALSE(read_catalog_cache(dir / "none.json", SOURCE, Channel::Stable).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Cache, UnparsableFileIsReportedAndIgnored) {
    // An empty text, an object without fields, and a version written as 1.0 all fail to parse;
    // each prints exactly one line and yields no cache.
    for (const char* content : {"", "{}", "{\"version\":1.0,\"source\":\"x\",\"cachedAt\":\"t\",\"plugins\":[]}"}) {
        test::write_file(path, content);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(read_catalog_cache(path, SOURCE, Channel::Stable).has_value());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("Ignoring unreadable catalog cache at " + path.string() + ": ", 0), 0u) << err;
        EXPECT_EQ(test::lines_of(err).size(), 1u);
    }
}

TEST_F(Cache, UnreadableFileIsAnError) {
    fs::create_directories(path);  // a folder where the file should be
    try {
        read_catalog_cache(path, SOURCE, Channel::Stable);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.full(),
                  "Failed to read the catalog cache from " + path.string() + ": " + test::os_errors().folder_as_file);
    }
    // The fallback logs the unreadable-cache error as one stderr line, then rethrows the first
    // error rather than the cache error.
    testing::internal::CaptureStderr();
    EXPECT_EQ(fallback_error("a"), first.full());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not read the catalog cache: Failed to read the catalog cache from " + path.string() + ": " +
                  test::os_errors().folder_as_file + "\n");
}

// When a folder cannot be created the error names that folder; when the file itself cannot be
// written it names the file.
TEST_F(Cache, WriteFailuresNameTheFolderOrTheFile) {
    test::write_file(dir / "file", "x");
    fs::path under_file = dir / "file" / "sub" / "catalog-cache.json";
    try {
        write_catalog_cache(under_file, cache_of({}));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.full().rfind("Failed to create " + (dir / "file" / "sub").string() + ": ", 0), 0u) << e.full();
    }
    fs::create_directories(dir / "taken");
    try {
        write_catalog_cache(dir / "taken", cache_of({}));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.full(), "Failed to write the catalog cache to " + (dir / "taken").string() + ": " +
                                test::os_errors().folder_as_file);
    }
}

TEST_F(Cache, FallbackServesACachedPluginWithItsAddressesAsStored) {
    // The cache holds the addresses resolved when the catalog loaded; they
    // are not resolved a second time.
    CachedCatalogPlugin a = cached("a", {test::windows_package("C:\\ofx", "A.ofx.bundle", "https://h/dl/a.zip")});
    a.manifest.releaseNotesUrl = "https://h/catalog/plugins/notes.html";
    // The first copy of a has no package, so the package error is reported and the later copy is
    // never tried.
    write_catalog_cache(path, cache_of({cached("a", {}), a}));  // duplicates: the first one wins
    EXPECT_EQ(fallback_error("a"), "No package for windows x86_64");

    write_catalog_cache(path, cache_of({a, cached("b", {})}));
    // A served plugin is marked fromCache, and its chosen package keeps the download address
    // exactly as stored.
    ResolvedPlugin r = cached_catalog_plugin(path, SOURCE, Channel::Stable, "a", first);
    EXPECT_TRUE(r.fromCache);
    EXPECT_EQ(r.manifest.releaseNotesUrl, OptString("https://h/catalog/plugins/notes.html"));
    EXPECT_EQ(r.package.bundleName, "A.ofx.bundle");
    EXPECT_EQ(r.package.downloadUrl, OptString("https://h/dl/a.zip"));

    // Not cached, other letter case, other channel, no file: the first error.
    EXPECT_EQ(fallback_error("c"), first.full());
    EXPECT_EQ(fallback_error("A"), first.full());
    EXPECT_EQ(fallback_error("a", Channel::Beta), first.full());
    // A cached plugin without a package here: the package error instead.
    EXPECT_EQ(fallback_error("b"), "No package for windows x86_64");
    fs::remove(path);
    EXPECT_EQ(fallback_error("a"), first.full());
}

}  // namespace
}  // namespace qsp
