/*
 * Turns plugin icons that point at local files into base64 data URLs, so the page receives the
 * image itself. inline_plugin_icons leaves data and web addresses alone and refuses local reads
 * when they are not allowed. Otherwise it reads the file through read_icon with a size cap,
 * identifies the format with sniff_image_type and encodes it with base64_encode. Every rejected
 * icon is reported through print_diagnostic and its iconUrl is cleared, so the view keeps either a
 * usable address or none.
 */
#include "catalog/icons.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "catalog/diagnostics.hpp"
#include "catalog/addresses.hpp"
#include "base/error.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/unicode.hpp"

namespace qsp {

namespace {

// The extension by the Windows rules: after the last dot of the file name,
// none when the name's only dot is its first character.
std::optional<std::string> extension_of(std::string_view path) {
    std::optional<std::string> name = winpath::file_name(path);
    // ".." names the parent folder, so it has no extension. "icons/logo.svg" gives "svg", while
    // ".svg" gives nothing because its dot is at position 0.
    if (!name || *name == "..") return std::nullopt;
    std::size_t dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name->substr(dot + 1);
}

// The whole file, or the system's error; a file above the limit stops the
// read early and is reported by its size.
struct IconFile {
    std::string bytes;
    bool too_large = false;
};

IconFile read_icon(const std::string& path_text) {
    files::Reader f = files::Reader::open(path_from_utf8(path_text));
    IconFile out;
    char buf[65536];
    while (std::size_t n = f.read(buf, sizeof buf)) {
        out.bytes.append(buf, n);
        // The read stops as soon as the total passes the limit, so at most one chunk beyond
        // MAX_ICON_BYTES is held before the file is rejected.
        if (out.bytes.size() > MAX_ICON_BYTES) {
            out.too_large = true;
            return out;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> sniff_image_type(std::string_view path, std::string_view bytes) {
    if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
    if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
    // WebP needs at least 12 bytes: the RIFF tag, four further bytes, then the WEBP tag at offset
    // 8.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
    std::optional<std::string> ext = extension_of(path);
    // SVG is accepted only by extension and text. The lower-cased text must contain an svg tag and
    // no script tag, so the check ignores case.
    if (ext && ascii_lower(*ext) == "svg" && utf8_is_valid(bytes)) {
        std::string lower = ascii_lower(bytes);
        if (lower.find("<svg") != std::string::npos && lower.find("<script") == std::string::npos)
            return "image/svg+xml";
    }
    return std::nullopt;
}

std::string base64_encode(std::string_view bytes) {
    static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The output has four characters per started group of three bytes; for example, 4 bytes
    // reserve (4+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Each full group of three bytes becomes four 6-bit indexes. For example, "Man" (77, 97, 110)
    // gives 19, 22, 5 and 46, which is "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        auto a = static_cast<unsigned char>(bytes[i]);
        auto b = static_cast<unsigned char>(bytes[i + 1]);
        auto c = static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[a >> 2];
        out += alphabet[((a & 3) << 4) | (b >> 4)];
        out += alphabet[((b & 15) << 2) | (c >> 6)];
        out += alphabet[c & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One leftover byte yields two characters and two pad signs; two leftover bytes yield three
    // characters and one pad sign.
    if (rest == 1) {
        auto a = static_cast<unsigned char>(bytes[i]);
        out += alphabet[a >> 2];
        out += alphabet[(a & 3) << 4];
        out += "==";
    } else if (rest == 2) {
        auto a = static_cast<unsigned char>(bytes[i]);
        auto b = static_cast<unsigned char>(bytes[i + 1]);
        out += alphabet[a >> 2];
        out += alphabet[((a & 3) << 4) | (b >> 4)];
        out += alphabet[(b & 15) << 2];
        out += '=';
    }
    return out;
}

void inline_plugin_icons(std::vector<PluginView>& views, bool local_files_allowed) {
    for (PluginView& view : views) {
        if (!view.iconUrl) continue;
        const std::string& url = *view.iconUrl;
        if (url.starts_with("data:") || is_web_address(url)) continue;
        std::string path(local_address_path(url));
        // The permission check comes before any read, so a web catalog never causes a local file
        // to be opened.
        if (!local_files_allowed) {
            print_diagnostic("Skipping icon " + path + ": a catalog on the web may not name a local file");
            view.iconUrl.reset();
            continue;
        }
        IconFile file;
        try {
            file = read_icon(path);
        } catch (const Error& e) {
            print_diagnostic("Skipping icon " + path + ": " + e.full());
            view.iconUrl.reset();
            continue;
        }
        if (file.too_large) {
            print_diagnostic("Skipping icon " + path + ": larger than " + std::to_string(MAX_ICON_BYTES) + " bytes");
            view.iconUrl.reset();
            continue;
        }
        std::optional<std::string> type = sniff_image_type(path, file.bytes);
        if (!type) {
            print_diagnostic("Skipping icon " + path + ": not a supported image");
            view.iconUrl.reset();
            continue;
        }
        view.iconUrl = "data:" + *type + ";base64," + base64_encode(file.bytes);
    }
}

}  // namespace qsp
