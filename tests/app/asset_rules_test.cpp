// How the shell answers the page's requests from the embedded files.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_assets.hpp"
#include "platform/unicode.hpp"

namespace qsp {
namespace {

// Compresses `data` at quality 9 with the default window. EXPECT_TRUE is used instead of
// ASSERT_TRUE because gtest's fatal assertions only compile inside functions that return void.
std::string brotli(const std::string& data) {
    // The buffer is sized to the encoder's worst-case bound plus 16 spare bytes. `n` goes in as
    // that capacity and comes back as the count actually written, which the resize below trims to.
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
    // add compresses the body first. add_raw stores the bytes exactly as given, so a test can
    // insert an entry that is not a compressed stream at all.
    void add(const std::string& path, const std::string& body) { add_raw(path, brotli(body)); }
    void add_raw(const std::string& path, const std::string& compressed) {
        store_.push_back(std::make_unique<std::pair<std::string, std::string>>(path, compressed));
    }
    // The returned table borrows the path and body pointers from store_. It must not outlive the
    // fixture, and entries added later only appear in a table built afterwards.
    AssetTable table() const {
        AssetTable t;
        for (const auto& e : store_) {
            t.entries.push_back(AssetEntry{e->first.c_str(), reinterpret_cast<const unsigned char*>(e->second.data()),
                                           e->second.size()});
        }
        return t;
    }

private:
    // Each pair sits behind its own unique_ptr, so its strings never move when the vector grows or
    // the fixture is returned by value. The raw pointers handed out by table() therefore stay
    // valid.
    std::vector<std::unique_ptr<std::pair<std::string, std::string>>> store_;
};

// The originals are kept so tests can compare decoded bodies byte for byte.
const std::string INDEX = "<!doctype html><title>index</title>";
const std::string NOTICES = "Quelm Sadrin Plugins\n\nnotices\n";

// The entries cover the root page and two hashed asset names. They also cover a plain text file, a
// page reached by adding ".html", and a folder with its own index. Finally there is a non-ASCII
// name stored as UTF-8 bytes and one entry that does not decode.
AssetTableFixture page_fixture() {
    AssetTableFixture f;
    f.add("/index.html", INDEX);
    f.add("/assets/index-AbCdEf12.js", "console.log(1)");
    f.add("/assets/index-XyZ98765.css", "body{}");
    f.add("/third-party-notices.txt", NOTICES);
    f.add("/guide.html", "guide");
    f.add("/docs/index.html", "docs");
    f.add("/caf\xC3\xA9.txt", "cafe");
    // Stored without compression, so decoding this entry fails.
    f.add_raw("/broken.txt", "\x01\x02 not a brotli stream");
    return f;
}

// These are the five HTML space characters; vertical tab is not one of them.
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Letters are tested on the lowered character so both cases pass; digits are tested on the
// original.
bool is_ascii_alnum(char c) {
    const char l = ascii_lower(c);
    return (c >= '0' && c <= '9') || (l >= 'a' && l <= 'z');
}

// A piece of a document as an HTML parser meets it.
struct HtmlToken {
    enum class Kind { Doctype, Start, End, Text, Comment };
    Kind kind;
    std::string name;                                             // tags: the name, lower case
    std::vector<std::pair<std::string, std::string>> attributes;  // start tags: names lower case, in order
    std::string text;                                             // text, comments; the doctype after "<!"
};

// The tokens of a document, or nothing when it is not cleanly formed: a tag,
// quote or comment left open, a "<" that starts no tag, an end tag with
// attributes. The content of a script, style, title or textarea element is
// one text token, as the parser reads it, up to the element's end tag.
std::optional<std::vector<HtmlToken>> html_tokens(std::string_view doc) {
    using Kind = HtmlToken::Kind;
    // The lowered copy supplies tag and attribute names, the doctype text and the search for
    // raw-text end tags. It is indexed with the same positions as `doc`, so lowering must keep the
    // length unchanged.
    const std::string folded = ascii_lower(doc);
    std::vector<HtmlToken> out;
    size_t i = 0;
    // Emits doc[i, end) as a text token only when that range is non-empty, then moves `i` to
    // `end`. As a result, an empty script or div produces no text token between its start and end
    // tags.
    auto text_until = [&](size_t end) {
        if (end > i) out.push_back({Kind::Text, {}, {}, std::string(doc.substr(i, end - i))});
        i = end;
    };
    auto skip_spaces = [&](size_t& p) {
        while (p < doc.size() && is_html_space(doc[p])) ++p;
    };
    while (i < doc.size()) {
        // find gives npos when no "<" remains. Clamping to the size turns the rest of the document
        // into one text token and ends the loop.
        text_until(std::min(doc.find('<', i), doc.size()));
        if (i == doc.size()) break;
        // Comments are checked before the general "<!" case because both start with "<!". The
        // close is searched only after the four-character opener. So "<!---->" is a comment with
        // empty text, while "<!-->" stays open and fails the parse.
        if (doc.substr(i).starts_with("<!--")) {
            size_t end = doc.find("-->", i + 4);
            if (end == std::string_view::npos) return std::nullopt;
            out.push_back({Kind::Comment, {}, {}, std::string(doc.substr(i + 4, end - i - 4))});
            i = end + 3;
            continue;
        }
        if (doc.substr(i).starts_with("<!")) {
            size_t end = doc.find('>', i);
            if (end == std::string_view::npos) return std::nullopt;
            // Taken from the lowered copy, so "<!DOCTYPE html>" yields "doctype html".
            out.push_back({Kind::Doctype, {}, {}, folded.substr(i + 2, end - i - 2)});
            i = end + 1;
            continue;
        }
        const bool end_tag = doc.substr(i).starts_with("</");
        // The name is the run of ASCII letters and digits right after "<" or "</". Input such as
        // "< div" or "<=" gives an empty name and fails the whole parse.
        size_t p = i + (end_tag ? 2 : 1);
        const size_t name_start = p;
        while (p < doc.size() && is_ascii_alnum(doc[p])) ++p;
        if (p == name_start) return std::nullopt;
        HtmlToken tag{end_tag ? Kind::End : Kind::Start, folded.substr(name_start, p - name_start), {}, {}};
        for (;;) {
            while (p < doc.size() && (is_html_space(doc[p]) || doc[p] == '/')) ++p;
            // Running out of input inside a tag means the tag was left open.
            if (p >= doc.size()) return std::nullopt;
            if (doc[p] == '>') break;
            const size_t attr_start = p;
            while (p < doc.size() && !is_html_space(doc[p]) && doc[p] != '=' && doc[p] != '>' && doc[p] != '/') ++p;
            if (p == attr_start) return std::nullopt;
            std::string attr = folded.substr(attr_start, p - attr_start);
            std::string value;
            skip_spaces(p);
            // Without "=" the value stays empty, so a bare crossorigin is later described as
            // crossorigin="".
            if (p < doc.size() && doc[p] == '=') {
                ++p;
                skip_spaces(p);
                if (p >= doc.size()) return std::nullopt;
                if (doc[p] == '"' || doc[p] == '\'') {
                    // The closing quote must match the opening one, so the other kind may appear
                    // inside, as in title="it's".
                    size_t close = doc.find(doc[p], p + 1);
                    if (close == std::string_view::npos) return std::nullopt;
                    value = doc.substr(p + 1, close - p - 1);
                    p = close + 1;
                } else {
                    // An unquoted value ends only at a space or ">", so a "/" stays in it:
                    // href=a/b gives "a/b".
                    const size_t value_start = p;
                    while (p < doc.size() && !is_html_space(doc[p]) && doc[p] != '>') ++p;
                    value = doc.substr(value_start, p - value_start);
                }
            }
            // Attributes are kept in source order, duplicates included; attribute() returns the
            // first.
            tag.attributes.emplace_back(std::move(attr), std::move(value));
        }
        // An end tag must have no attributes.
        if (end_tag && !tag.attributes.empty()) return std::nullopt;
        i = p + 1;
        // The name is copied because the tag is moved into the output on the next line.
        const std::string name = tag.name;
        out.push_back(std::move(tag));
        // For these elements, everything up to the next "</name" becomes one text token, even when
        // it contains "<". The end-tag search is case-insensitive. The loop then reads the end tag
        // normally. For example, "<title>a<b</title>" gives Start title, Text "a<b", End title.
        if (!end_tag && (name == "script" || name == "style" || name == "title" || name == "textarea")) {
            size_t close = folded.find("</" + name, i);
            if (close == std::string::npos) return std::nullopt;
            text_until(close);
        }
    }
    return out;
}

// Returns the first attribute with that name. Stored names are lower case, so the argument must be
// lower case too. The result is nullopt when the attribute is absent and "" when it is present
// without a value.
std::optional<std::string> attribute(const HtmlToken& tag, std::string_view name) {
    for (const auto& [n, v] : tag.attributes) {
        if (n == name) return v;
    }
    return std::nullopt;
}

// A token written out plainly: a start tag with its attributes sorted by name.
std::string describe(const HtmlToken& token) {
    switch (token.kind) {
        case HtmlToken::Kind::Doctype: return "<!" + token.text + ">";
        case HtmlToken::Kind::Start: {
            // Sorting a copy by name, then value, makes the expected strings independent of the
            // source's attribute order. Values are written inside double quotes without escaping.
            auto attributes = token.attributes;
            std::sort(attributes.begin(), attributes.end());
            std::string out = "<" + token.name;
            for (const auto& [name, value] : attributes) out += " " + name + "=\"" + value + "\"";
            return out + ">";
        }
        case HtmlToken::Kind::End: return "</" + token.name + ">";
        case HtmlToken::Kind::Comment: return "<!--" + token.text + "-->";
        case HtmlToken::Kind::Text: break;
    }
    // Text tokens come back unchanged.
    return token.text;
}

// Every request here is answered with 200. Unmatched paths fall back to /index.html served as
// text/html, and the type follows the served key's extension, not the request.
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
        // `key` reports which entry supplied the body, so the fallback can be told apart from a
        // direct hit.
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
    // lookup_asset takes a stored key as is: no fallback, no decoding, no added "/".
    EXPECT_EQ(lookup_asset(t, "index.html"), std::nullopt);  // keys start with "/"
    EXPECT_EQ(lookup_asset(t, "/broken.txt"), std::nullopt);
}

// Checks that the whole body comes back, not a prefix. Letter i is 'a' + (i*7919 mod 26); for
// example, i = 1 gives 7919 mod 26 = 15, which is 'p'.
TEST(AssetRules, LargeEntriesDecodeWhole) {
    std::string big;
    for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
    AssetTableFixture f;
    f.add("/index.html", big);
    EXPECT_EQ(lookup_asset(f.table(), "/index.html"), big);
}

// The fallback needs /index.html. Without it, an unmatched path is answered with 500, while an
// entry that exists still gets 200.
TEST(AssetRules, WithoutAnIndexTheRequestFails) {
    AssetTableFixture f;
    f.add("/third-party-notices.txt", NOTICES);
    AssetTable t = f.table();
    EXPECT_EQ(resolve_asset_request(t, "/third-party-notices.txt").status, 200);
    EXPECT_EQ(resolve_asset_request(t, "/").status, 500);
    EXPECT_EQ(resolve_asset_request(t, "/nothing").status, 500);
}

// Hex digits are accepted in either case, and a "%" not followed by two hex digits is kept
// literally. The decoded bytes are then read as UTF-8, and each byte that is not valid becomes the
// same three-byte sequence seen in the last two cases.
TEST(AssetRules, PercentDecoding) {
    EXPECT_EQ(percent_decode_lossy("a%20b"), "a b");
    EXPECT_EQ(percent_decode_lossy("%41%4a%4A"), "AJJ");
    EXPECT_EQ(percent_decode_lossy("100%"), "100%");
    EXPECT_EQ(percent_decode_lossy("%zz"), "%zz");
    EXPECT_EQ(percent_decode_lossy("%C3%A9"), "\xC3\xA9");
    EXPECT_EQ(percent_decode_lossy("%FF"), "\xEF\xBF\xBD");
    EXPECT_EQ(percent_decode_lossy("%ED%A0%80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

// The document as the program serves it: the page's script and style sheet
// from /assets/ in its head, nothing inline, and in its body one empty
// element for the page to be drawn into.
TEST(AssetRules, ServedDocumentOnlyLoadsThePage) {
    // Uses the tables built into this program, not a fixture.
    AssetTable t = embedded_page_assets();
    std::vector<std::string> assets;
    std::string script, sheet;
    for (const AssetEntry& e : t.entries) {
        std::string_view path = e.path;
        // Only /assets/ entries count; the last .js and .css paths seen are kept for the checks
        // below.
        if (!path.starts_with("/assets/")) continue;
        assets.emplace_back(path);
        if (path.ends_with(".js")) script = path;
        if (path.ends_with(".css")) sheet = path;
    }
    if (script.empty()) GTEST_SKIP() << "this build embeds the placeholder page (ui/dist was not built)";
    // Exactly two asset files are expected, each named "index-" plus eight letters, digits, "_" or
    // "-".
    EXPECT_EQ(assets.size(), 2u);
    EXPECT_TRUE(std::regex_match(script, std::regex("/assets/index-[A-Za-z0-9_-]{8}\\.js"))) << script;
    EXPECT_TRUE(std::regex_match(sheet, std::regex("/assets/index-[A-Za-z0-9_-]{8}\\.css"))) << sheet;

    AssetResponse served = resolve_asset_request(t, "/index.html");
    ASSERT_EQ(served.status, 200);
    EXPECT_EQ(served.mime_type, "text/html");
    // nullopt here means the served document is not cleanly formed; the body is printed to show
    // why.
    auto tokens = html_tokens(served.body);
    ASSERT_TRUE(tokens.has_value()) << served.body;

    // Nothing runs or styles the page from the document itself; the scripts
    // and the element the page is drawn into are empty.
    for (size_t i = 0; i < tokens->size(); ++i) {
        const HtmlToken& token = (*tokens)[i];
        if (token.kind != HtmlToken::Kind::Start) continue;
        SCOPED_TRACE(describe(token));
        if (token.name == "script") {
            // value_or("") makes a missing src and an empty one fail alike.
            EXPECT_FALSE(attribute(token, "src").value_or("").empty());
        }
        // Comparing the optional with "root" is false when there is no id. Since empty runs
        // produce no text token, any content between the tags, even a single space, puts a text
        // token next and fails the check.
        if (token.name == "script" || attribute(token, "id") == "root") {
            ASSERT_LT(i + 1, tokens->size());
            EXPECT_EQ(describe((*tokens)[i + 1]), "</" + token.name + ">");  // empty, not even blanks
        }
        // Rejects style elements, style attributes, on* handler attributes, and meta tags carrying
        // a content-security-policy header in any letter case.
        EXPECT_NE(token.name, "style");
        for (const auto& [name, value] : token.attributes) {
            EXPECT_NE(name, "style");
            EXPECT_FALSE(name.starts_with("on"));
        }
        if (token.name == "meta") {
            EXPECT_FALSE(equals_ascii_nocase(attribute(token, "http-equiv").value_or(""), "content-security-policy"));
        }
    }

    std::vector<std::string> structure;
    for (const HtmlToken& token : *tokens) {
        // Whitespace-only text is dropped so indentation and line breaks do not affect the
        // comparison; the title's text is kept.
        bool blank =
            token.kind == HtmlToken::Kind::Text && std::all_of(token.text.begin(), token.text.end(), is_html_space);
        if (!blank) structure.push_back(describe(token));
    }
    // Attributes appear sorted by name, as describe writes them. The script and sheet paths are
    // taken from the table.
    const std::vector<std::string> expected = {
        "<!doctype html>",
        "<html lang=\"en\">",
        "<head>",
        "<meta charset=\"UTF-8\">",
        "<meta content=\"width=device-width, initial-scale=1.0\" name=\"viewport\">",
        "<title>",
        "Quelm Sadrin Plugins",
        "</title>",
        "<script crossorigin=\"\" src=\"" + script + "\" type=\"module\">",
        "</script>",
        "<link crossorigin=\"\" href=\"" + sheet + "\" rel=\"stylesheet\">",
        "</head>",
        "<body>",
        "<div id=\"root\">",
        "</div>",
        "</body>",
        "</html>",
    };
    EXPECT_EQ(structure, expected) << served.body;
}

}  // namespace
}  // namespace qsp
