// The updater add-on's settings come from the compiled-in configuration, and
// the shipped program carries none of the test builds' hooks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/app_context.hpp"
#include "base/version.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The base64 of the key file as the configuration holds it.
std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

TEST(UpdaterSettings, ComeFromTheConfiguration) {
    AppConfig config = build_app_config();
    const std::string shipped_key =
        base64(read_bytes(std::filesystem::path(QSP_SOURCE_DIR) / "src/app/app_update_key.pub"));
    EXPECT_EQ(config.updater.pubkey, shipped_key);
    EXPECT_EQ(update_public_key(), shipped_key);
    EXPECT_TRUE(config.updater.endpoints.empty());

    UpdaterSettings s = updater_settings(config, "https://feed.test/updates/latest.json");
    EXPECT_EQ(s.app_name, "Quelm Sadrin Plugins");
    EXPECT_EQ(s.current_version, APP_VERSION);
    EXPECT_EQ(s.public_key, shipped_key);
    EXPECT_EQ(s.feed_url, "https://feed.test/updates/latest.json");

    // The context that the shell is built from holds the same configuration.
    AppContext ctx = build_app_context(AssetTable{});
    EXPECT_EQ(ctx.config.updater.pubkey, shipped_key);
    EXPECT_EQ(ctx.config.product_name, config.product_name);
}

// The variables that only test builds read do not even appear in the shipped
// program or its window module; its test-hooks build reads them all.
TEST(ShippedProgram, ReadsNoTestVariable) {
    std::string shipped, test_build;
    for (const auto& [program, bytes] : {std::pair{QSP_PROGRAM_PATH, &shipped}, {QSP_TEST_PROGRAM_PATH, &test_build}}) {
        for (const std::string& file : {std::string(program), std::string(program) + "-window.so"}) {
            const std::string part = read_bytes(file);
            ASSERT_GT(part.size(), 100000u) << file;
            *bytes += part;
        }
    }
    for (const char* name : {"QSP_TEST_CA_FILE", "QSP_TEST_UPDATE_FEED", "QSP_TEST_UPDATE_KEY", "QSP_TEST_CONTROL",
                             "QSP_TEST_TIMELINE", "QSP_TEST_WATCH_TEXT"}) {
        EXPECT_EQ(shipped.find(name), std::string::npos) << name;
        EXPECT_NE(test_build.find(name), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace qsp
