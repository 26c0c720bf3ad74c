/*
 * Serves the page's built-in files from a table of Brotli-compressed entries.
 * resolve_asset_request normalizes a request path: it drops one trailing slash, percent-decodes it
 * lossily to UTF-8 and drops one leading slash. It then tries candidate keys in order through
 * lookup_asset, which decompresses the matching entry afresh each time. The Content-Type comes
 * from the served key's extension, and served_content_type adds a UTF-8 charset to text types.
 */
#include "app/app_assets.hpp"

#include <brotli/decode.h>

#include <cstdint>

#include "platform/unicode.hpp"

namespace qsp {

// Linear scan; the first entry whose path equals the key decides the result, even when that entry
// fails to decode.
std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view key) {
    for (const AssetEntry& e : table.entries) {
        if (key != e.path) continue;
        BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        if (st == nullptr) return std::nullopt;
        std::string out;
        const uint8_t* next_in = e.compressed;
        size_t avail_in = e.size;
        BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        // The decoder reports NEEDS_MORE_OUTPUT each time the 64 KiB buffer fills. A truncated
        // stream ends the loop with NEEDS_MORE_INPUT, which is then treated as a failure.
        while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            uint8_t buf[65536];
            uint8_t* next_out = buf;
            size_t avail_out = sizeof buf;
            r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
            // sizeof buf minus avail_out is the number of bytes the decoder wrote this round.
            out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
        }
        // Trailing bytes after the stream also make the entry invalid.
        bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
        // The decoder is freed before returning, on both success and failure.
        BrotliDecoderDestroyInstance(st);
        if (!ok) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

// The path is ignored; an empty hash yields an empty list rather than a list holding an empty
// string.
std::vector<std::string> script_hashes_for(const AssetTable& table, std::string_view) {
    if (table.script_hash.empty()) return {};
    return {table.script_hash};
}

namespace {

// The bytes as UTF-8 text; each byte that does not begin a well-formed
// sequence becomes one U+FFFD.
std::string utf8_lossy_per_byte(std::string_view in) {
    static const char REPLACEMENT[] = "\xEF\xBF\xBD";
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        std::uint32_t cp = 0;
        // A zero length marks a byte that does not begin a well-formed sequence.
        const size_t len = decode_utf8(in, i, cp);
        if (len != 0) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            // One U+FFFD replaces each bad byte, and decoding resumes at the next byte. Example:
            // "\xC3(" gives U+FFFD followed by "(".
            out += REPLACEMENT;
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
    std::string raw;
    for (size_t i = 0; i < text.size(); ++i) {
        // Needs two characters after "%". Example: "%41" gives "A", while a "%4" at the end or
        // "%zz" is kept literally. A decoded "%2F" becomes a real "/" in the path.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_digit_value(text[i + 1]);
            int lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                raw += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        raw += text[i];
    }
    return utf8_lossy_per_byte(raw);
}

std::string mime_type_for(std::string_view path) {
    struct Type {
        std::string_view ext;
        const char* mime;
    };
    static const Type TYPES[] = {
        {".html", "text/html"},        {".htm", "text/html"},     {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},      {".txt", "text/plain"},
        {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
        {".ico", "image/x-icon"},      {".woff2", "font/woff2"},  {".woff", "font/woff"},
        {".wasm", "application/wasm"}, {".jpg", "image/jpeg"},    {".webp", "image/webp"},
    };
    // The first extension in table order wins, and matching is case-sensitive, so ".JS" falls
    // through to application/octet-stream.
    for (const Type& t : TYPES) {
        if (path.ends_with(t.ext)) return t.mime;
    }
    return "application/octet-stream";
}

std::string served_content_type(const AssetResponse& response) {
    // Example: "text/css" becomes "text/css; charset=utf-8", while "application/json" is returned
    // unchanged.
    if (response.mime_type.starts_with("text/")) return response.mime_type + "; charset=utf-8";
    return response.mime_type;
}

AssetResponse resolve_asset_request(const AssetTable& table, std::string_view request_path) {
    std::string_view p = request_path;
    // Only one trailing slash is removed, before decoding: "/notes.txt/" becomes "/notes.txt".
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::string path = percent_decode_lossy(p);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    // A bare "/" ends up empty here and is served as index.html.
    if (path.empty()) path = "index.html";

    // Example: "docs" tries "/docs", "/docs.html", "/docs/index.html" and finally "/index.html".
    // That last fallback answers unknown paths with status 200.
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    for (const std::string& key : candidates) {
        if (auto bytes = lookup_asset(table, key)) {
            // The type comes from the key actually served, so "/docs" answered by "/docs.html"
            // gets text/html.
            return AssetResponse{200, key, mime_type_for(key), std::move(*bytes)};
        }
    }
    // Reached only when "/index.html" itself is missing or does not decode.
    return AssetResponse{500, "", "text/plain", "failed to get response"};
}

}  // namespace qsp
