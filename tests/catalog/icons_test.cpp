/*
 * Tests the icon helpers: sniff_image_type picks a media type from leading magic bytes first and
 * only then tries SVG, which needs both the file name and the text. base64_encode is checked
 * against the standard padded alphabet. inline_plugin_icons rewrites each view's icon address in
 * place: web and data addresses pass through, readable local images become data addresses, and
 * other icons are cleared, with one "Skipping icon" line on stderr for each dropped icon.
 */
#include <gtest/gtest.h>

#include "catalog/icons.hpp"
#include "catalog_fixtures.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;

// An eight-byte PNG signature followed by filler, so only the leading bytes can make it a PNG.
const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

TEST(SniffImageType, MagicBytesFirstThenSvgByNameAndText) {
    struct Case {
        const char* path;
        std::string bytes;
        const char* type;
    };
    // GIF needs all six signature bytes and WEBP all twelve through "WEBP". An SVG needs a .svg
    // name with a stem (any case, either slash), an svg tag in any case, no script element in any
    // case, and no stray 0xFF byte. BMP, ICO and empty input are unsupported, and the ICO bytes
    // use the length-taking constructor because they contain zero bytes.
    const Case cases[] = {
        {"a.bin", PNG, "image/png"},
        {"icon.svg", PNG, "image/png"},
        {"a", "\xFF\xD8\xFF", "image/jpeg"},
        {"a", "GIF89a", "image/gif"},
        {"a", "GIF87a!", "image/gif"},
        {"a", "GIF8", nullptr},
        {"a", "RIFF\x01\x02\x03\x04WEBPVP8 ", "image/webp"},
        {"a", "RIFF\x01\x02\x03\x04WEBP", "image/webp"},
        {"a", "RIFF\x01\x02\x03\x04WEB", nullptr},
        {"C:\\icons\\logo.SVG", "<?xml?><SVG xmlns='x'></svg>", "image/svg+xml"},
        {"/icons/logo.svg", "<svg><ScRiPt>x</script></svg>", nullptr},
        {"/icons/logo.xml", "<svg></svg>", nullptr},
        {"/icons/.svg", "<svg></svg>", nullptr},
        {"/icons/logo.svg", "<svg>\xFF</svg>", nullptr},
        {"a.bmp", "BM\x00\x00", nullptr},
        {"a.ico", std::string("\x00\x00\x01\x00", 4), nullptr},
        {"empty.png", "", nullptr},
    };
    for (const Case& c : cases) {
        auto got = sniff_image_type(c.path, c.bytes);
        if (c.type)
            EXPECT_EQ(got, std::optional<std::string>(c.type)) << c.path;
        else
            EXPECT_EQ(got, std::nullopt) << c.path << " " << *got;
    }
}

TEST(Base64, StandardAlphabetWithPadding) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    // Three input bytes give four characters with no padding, and these bytes give + and /, so the
    // alphabet is not the URL-safe one.
    EXPECT_EQ(base64_encode("\xFB\xFF\xBF"), "+/+/");
}

PluginView with_icon(OptString icon) {
    PluginView v;
    v.pluginId = "p";
    v.iconUrl = std::move(icon);
    return v;
}

TEST(InlineIcons, LocalFilesBecomeDataUrlsAndBadOnesAreDroppedWithALine) {
    fs::path dir = test::make_temp_dir("icons");
    test::write_file(dir / "a.png", PNG);
    // limit.png is exactly MAX_ICON_BYTES long and over.png one byte longer, which pins the size
    // check as inclusive.
    test::write_file(dir / "limit.png", PNG + std::string(MAX_ICON_BYTES - PNG.size(), 'x'));
    test::write_file(dir / "over.png", PNG + std::string(MAX_ICON_BYTES - PNG.size() + 1, 'x'));
    test::write_file(dir / "text.txt", "hello");
    std::string missing = (dir / "missing.png").string();

    std::vector<PluginView> views = {
        with_icon(std::nullopt),
        with_icon("https://h/a.png"),
        with_icon("http://h/a.png"),
        with_icon("data:image/png;base64,AA"),
        with_icon((dir / "a.png").string()),
        with_icon("file://" + (dir / "a.png").string()),
        with_icon(missing),
        with_icon((dir / "over.png").string()),
        with_icon((dir / "text.txt").string()),
        with_icon((dir / "limit.png").string()),
        with_icon("HTTPS://h/a.png"),
    };
    testing::internal::CaptureStderr();
    inline_plugin_icons(views);
    std::vector<std::string> lines = test::lines_of(testing::internal::GetCapturedStderr());

    EXPECT_EQ(views[0].iconUrl, std::nullopt);
    EXPECT_EQ(views[1].iconUrl, OptString("https://h/a.png"));
    EXPECT_EQ(views[2].iconUrl, OptString("http://h/a.png"));
    EXPECT_EQ(views[3].iconUrl, OptString("data:image/png;base64,AA"));
    EXPECT_EQ(views[4].iconUrl, OptString("data:image/png;base64," + base64_encode(PNG)));
    EXPECT_EQ(views[5].iconUrl, views[4].iconUrl);
    // Index 10 shows that only a lowercase https scheme counts as a web address: the uppercase one
    // is read as a local path and fails with the missing-folder error.
    for (int i : {6, 7, 8, 10}) EXPECT_EQ(views[i].iconUrl, std::nullopt) << i;
    ASSERT_TRUE(views[9].iconUrl.has_value());
    // rfind at position 0 is a starts-with check, so the large file's encoding is not compared in
    // full.
    EXPECT_EQ(views[9].iconUrl->rfind("data:image/png;base64,", 0), 0u);

    // Four lines for four dropped icons, in view order; the text file passes the size check but
    // fails the sniff.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Skipping icon " + missing + ": " + test::os_errors().missing_file);
    EXPECT_EQ(lines[1], "Skipping icon " + (dir / "over.png").string() + ": larger than 524288 bytes");
    EXPECT_EQ(lines[2], "Skipping icon " + (dir / "text.txt").string() + ": not a supported image");
    EXPECT_EQ(lines[3], "Skipping icon HTTPS://h/a.png: " + test::os_errors().missing_folder);
}

TEST(InlineIcons, CatalogOnTheWebMayNotNameLocalIcons) {
    fs::path dir = test::make_temp_dir("icons");
    test::write_file(dir / "a.png", PNG);
    std::vector<PluginView> views = {with_icon((dir / "a.png").string()), with_icon("https://h/a.png")};
    testing::internal::CaptureStderr();
    // With local files disallowed, a local path is cleared with its own message while web
    // addresses still pass unchanged.
    inline_plugin_icons(views, /*local_files_allowed=*/false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(views[0].iconUrl, std::nullopt);
    EXPECT_EQ(views[1].iconUrl, OptString("https://h/a.png"));
    EXPECT_EQ(err, "Skipping icon " + (dir / "a.png").string() + ": a catalog on the web may not name a local file\n");
}

}  // namespace
}  // namespace qsp
