// The page's files compiled into the program: Brotli-compressed entries keyed
// by their path, and how the shell answers a request of the page for a path.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qsp {

struct AssetEntry {
    const char* path;  // starts with "/"
    const unsigned char* compressed;
    std::size_t size;
};

struct AssetTable {
    std::vector<AssetEntry> entries;
    // The content-security-policy source expression of the page script
    // ("'sha256-...'"); applies to every HTML page.
    std::string script_hash;
};

// The table generated at build time from the page's build output.
AssetTable embedded_page_assets();

// The update-signing public key generated at build time with the table: the
// standard base64 of the whole minisign public-key file.
const char* embedded_update_public_key();

// The window icon (a PNG) generated with the table; size 0 when none.
void embedded_window_icon(const unsigned char*& bytes, std::size_t& size);

// The decoded bytes of the entry with exactly this key ("/index.html"), or
// nothing. Decodes afresh on every call; an entry that does not decode
// counts as missing.
std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view key);

// The script hashes for an HTML path: the one page-script hash.
std::vector<std::string> script_hashes_for(const AssetTable& table, std::string_view html_path);

struct AssetResponse {
    int status = 200;  // 200, or 500 when not even index.html exists
    std::string key;   // the entry served ("/index.html")
    std::string mime_type;
    std::string body;
};

// Answers a request path ("/", "/assets/x.js", "/third-party-notices.txt/"):
// a path without an entry gets the document "index.html".
AssetResponse resolve_asset_request(const AssetTable& table, std::string_view request_path);

// The content type chosen from a path's extension.
std::string mime_type_for(std::string_view path);

// The Content-Type with which every window answers: the response's type, a
// text type marked as UTF-8.
std::string served_content_type(const AssetResponse& response);

// Percent-escapes decoded, then read as UTF-8 with invalid sequences replaced
// by U+FFFD.
std::string percent_decode_lossy(std::string_view text);

}  // namespace qsp
