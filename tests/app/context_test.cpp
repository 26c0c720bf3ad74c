// The compiled-in application context and the embedded page.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>

#include "app/app_context.hpp"
#include "base/version.hpp"

namespace qsp {
namespace {

// EVP_DecodeBlock writes three bytes per four characters, including bytes for "=" padding, so the
// trailing "=" count is cut off afterwards. For example, 152 characters ending in one "=" give 114
// bytes, trimmed to 113. Invalid input returns an empty string.
std::string base64_decode(const std::string& in) {
    std::string out((in.size() / 4) * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return {};
    out.resize(static_cast<size_t>(n));
    size_t pad = 0;
    for (auto it = in.rbegin(); it != in.rend() && *it == '='; ++it) ++pad;
    out.resize(out.size() - pad);
    return out;
}

// A 32-byte digest encodes to 44 characters ending in one "=". The 64-byte buffer also holds the
// NUL that EVP_EncodeBlock writes, and `n` excludes that NUL.
std::string sha256_base64(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string out(64, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, static_cast<int>(len));
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(AppContext, IdentityAndWindow) {
    AppContext ctx = build_app_context(embedded_page_assets());
    const AppConfig& c = ctx.config;
    EXPECT_EQ(c.product_name, "Quelm Sadrin Plugins");
    EXPECT_EQ(c.version, APP_VERSION);
    EXPECT_EQ(c.identifier, "com.quelmsadrin.pluginmanager");
    EXPECT_EQ(c.package_name, "quelm-sadrin-plugins");
    EXPECT_EQ(c.description, "Manages OFX plugins for DaVinci Resolve");
    ASSERT_EQ(c.windows.size(), 1u);
    const WindowConfig& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Quelm Sadrin Plugins");
    EXPECT_EQ(w.width, 900);
    EXPECT_EQ(w.height, 700);
    EXPECT_EQ(w.min_width, 640);
    EXPECT_EQ(w.min_height, 520);
    // No update endpoints are configured.
    EXPECT_TRUE(c.updater.endpoints.empty());
    // The window's icon is the compiled-in PNG.
    const std::string icon(ctx.window_icon.begin(), ctx.window_icon.end());
    // Compares the first eight bytes against the fixed file signature.
    EXPECT_EQ(icon.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST(AppContext, UpdateKeyIsAMinisignPublicKey) {
    const std::string& key = update_public_key();
    // The regex's file is 113 bytes: a 39-character prefix, 16 hex digits, a newline, 56
    // characters and a newline. 113 bytes take 38 groups of four, which is 152 characters.
    EXPECT_EQ(key.size(), 152u);
    std::string file = base64_decode(key);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(file, m,
                                 std::regex("untrusted comment: minisign public key ([0-9A-F]{16})\n"
                                            "([A-Za-z0-9+/=]{56})\n")))
        << file;
    std::string raw = base64_decode(m[2].str());
    // 56 characters decode to 42 bytes: a two-byte tag, the eight-byte id, and 32 bytes after it.
    ASSERT_EQ(raw.size(), 42u);
    EXPECT_EQ(raw.substr(0, 2), "Ed");
    // The key id on the first line is the 8 bytes after the tag, little-endian.
    char id[17];
    // Prints raw[9] down to raw[2]; for example, bytes 01 through 08 give "0807060504030201". Each
    // snprintf writes two digits plus a NUL, which is why the size is 3 and id has 17 bytes.
    for (int i = 0; i < 8; ++i) {
        std::snprintf(id + 2 * i, 3, "%02X", static_cast<unsigned char>(raw[2 + 7 - i]));
    }
    EXPECT_EQ(m[1].str(), std::string(id, 16));
}

TEST(AppContext, EmbeddedPageIsComplete) {
    AssetTable t = embedded_page_assets();
    auto index = lookup_asset(t, "/index.html");
    ASSERT_TRUE(index.has_value());
    EXPECT_NE(index->find("<title>Quelm Sadrin Plugins</title>"), std::string::npos);
    auto notices = lookup_asset(t, "/third-party-notices.txt");
    ASSERT_TRUE(notices.has_value());
    // rfind starting at position 0 only matches at the start, so this is a starts-with test.
    EXPECT_EQ(notices->rfind("Quelm Sadrin Plugins includes the open-source software", 0), 0u);

    // Every script and style sheet the document names is embedded, and the
    // script hash is the digest of the script that is served.
    std::regex ref("(?:src|href)=\"(/assets/[^\"]+)\"");
    int scripts = 0;
    for (auto it = std::sregex_iterator(index->begin(), index->end(), ref); it != std::sregex_iterator(); ++it) {
        std::string path = (*it)[1].str();
        auto bytes = lookup_asset(t, path);
        ASSERT_TRUE(bytes.has_value()) << path;
        if (path.size() > 3 && path.substr(path.size() - 3) == ".js") {
            ++scripts;
            EXPECT_EQ(t.script_hash, "'sha256-" + sha256_base64(*bytes) + "'");
            // The length is 8 for "'sha256-", plus 44 base64 characters, plus the closing quote,
            // which gives 53.
            EXPECT_EQ(t.script_hash.size(), 53u);
            EXPECT_EQ(script_hashes_for(t, "/index.html"), std::vector<std::string>{t.script_hash});
        }
    }
    // Skips only after every named asset has been checked for presence.
    if (scripts == 0) GTEST_SKIP() << "this build embeds the placeholder page (ui/dist was not built)";
}

}  // namespace
}  // namespace qsp
