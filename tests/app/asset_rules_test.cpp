// How the shell answers the page's requests from the embedded files.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "app/app_assets.hpp"

namespace qsp {
namespace {

std::string brotli(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    size_t n = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const uint8_t*>(data.data()), &n,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(n);
    return out;
}

// A table over compressed copies that live as long as the fixture.
class AssetTableFixture {
public:
    void add(const std::string& path, const std::string& body) { add_raw(path, brotli(body)); }
    void add_raw(const std::string& path, const std::string& compressed) {
        store_.push_back(std::make_unique<std::pair<std::string, std::string>>(path, compressed));
    }
    AssetTable table() const {
        AssetTable t;
        for (const auto& e : store_) {
            t.entries.push_back(AssetEntry{e->first.c_str(), reinterpret_cast<const unsigned char*>(e->second.data()),
                                           e->second.size()});
        }
        return t;
    }

private:
    std::vector<std::unique_ptr<std::pair<std::string, std::string>>> store_;
};

const std::string INDEX = "<!doctype html><title>index</title>";
const std::string NOTICES = "Quelm Sadrin Plugins\n\nnotices\n";

AssetTableFixture page_fixture() {
    AssetTableFixture f;
    f.add("/index.html", INDEX);
    f.add("/assets/index-AbCdEf12.js", "console.log(1)");
    f.add("/assets/index-XyZ98765.css", "body{}");
    f.add("/third-party-notices.txt", NOTICES);
    f.add("/guide.html", "guide");
    f.add("/docs/index.html", "docs");
    f.add("/caf\xC3\xA9.txt", "cafe");
    f.add_raw("/broken.txt", "\x01\x02 not a brotli stream");
    return f;
}

TEST(AssetRules, PathsFindTheirEntries) {
    struct Case {
        const char* request;
        const char* key;
        const char* type;
    };
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index%2Ehtml", "/index.html", "text/html"},
        {"/index%2ehtml", "/index.html", "text/html"},
        {"/assets/index-AbCdEf12.js", "/assets/index-AbCdEf12.js", "text/javascript"},
        {"/assets/index-XyZ98765.css", "/assets/index-XyZ98765.css", "text/css"},
        {"/third-party-notices.txt", "/third-party-notices.txt", "text/plain"},
        {"/third-party-notices.txt/", "/third-party-notices.txt", "text/plain"},  // one trailing "/" ignored
        {"/assets/", "/index.html", "text/html"},                                 // nothing for the folder
        {"/missing.js", "/index.html", "text/html"},
        {"/guide", "/guide.html", "text/html"},      // path + ".html"
        {"/docs", "/docs/index.html", "text/html"},  // path + "/index.html"
        {"/docs/", "/docs/index.html", "text/html"},
        {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt", "text/plain"},
        {"/caf%E9.txt", "/index.html", "text/html"},  // invalid UTF-8 becomes U+FFFD: no entry
        {"/broken.txt", "/index.html", "text/html"},  // an entry that does not decode counts as missing
        {"/%", "/index.html", "text/html"},
    };
    AssetTableFixture f = page_fixture();
    AssetTable t = f.table();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        AssetResponse r = resolve_asset_request(t, c.request);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.key, c.key);
        EXPECT_EQ(r.mime_type, c.type);
    }
}

TEST(AssetRules, BodiesAreTheDecodedBytes) {
    AssetTableFixture f = page_fixture();
    AssetTable t = f.table();
    EXPECT_EQ(resolve_asset_request(t, "/").body, INDEX);
    EXPECT_EQ(resolve_asset_request(t, "/third-party-notices.txt/").body, NOTICES);
    EXPECT_EQ(lookup_asset(t, "/index.html"), INDEX);
    EXPECT_EQ(lookup_asset(t, "index.html"), std::nullopt);  // keys start with "/"
    EXPECT_EQ(lookup_asset(t, "/broken.txt"), std::nullopt);
}

TEST(AssetRules, LargeEntriesDecodeWhole) {
    std::string big;
    for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
    AssetTableFixture f;
    f.add("/index.html", big);
    EXPECT_EQ(lookup_asset(f.table(), "/index.html"), big);
}

TEST(AssetRules, WithoutAnIndexTheRequestFails) {
    AssetTableFixture f;
    f.add("/third-party-notices.txt", NOTICES);
    AssetTable t = f.table();
    EXPECT_EQ(resolve_asset_request(t, "/third-party-notices.txt").status, 200);
    EXPECT_EQ(resolve_asset_request(t, "/").status, 500);
    EXPECT_EQ(resolve_asset_request(t, "/nothing").status, 500);
}

TEST(AssetRules, PercentDecoding) {
    EXPECT_EQ(percent_decode_lossy("a%20b"), "a b");
    EXPECT_EQ(percent_decode_lossy("%41%4a%4A"), "AJJ");
    EXPECT_EQ(percent_decode_lossy("100%"), "100%");
    EXPECT_EQ(percent_decode_lossy("%zz"), "%zz");
    EXPECT_EQ(percent_decode_lossy("%C3%A9"), "\xC3\xA9");
    EXPECT_EQ(percent_decode_lossy("%FF"), "\xEF\xBF\xBD");
    EXPECT_EQ(percent_decode_lossy("%ED%A0%80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

}  // namespace
}  // namespace qsp
