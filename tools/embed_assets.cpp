// Build tool: compresses the page's files with Brotli and writes them as a C++
// source holding the asset table that the program serves to its web view.
//
//   qsp-embed-assets OUT.cpp DIST_DIR [--file /url/path=FILE]... [--pubkey FILE] [--icon PNG]
//
// Every file under DIST_DIR becomes an entry "/<relative path>". Extra files
// are added under the given path. When DIST_DIR has no index.html, a minimal
// placeholder page is embedded so the program always has a document.
// --pubkey embeds the update-signing public-key file, base64 encoded whole.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* PLACEHOLDER =
    "<!doctype html>\n<html lang=\"en\">\n  <head>\n    <meta charset=\"UTF-8\" />\n"
    "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n"
    "    <title>Quelm Sadrin Plugins</title>\n  </head>\n"
    "  <body>\n    <div id=\"root\">The page was not built into this program.</div>\n  </body>\n</html>\n";

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string compress(const std::string& data) {
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
    size_t out_size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &out_size, out.data())) {
        throw std::runtime_error("brotli compression failed");
    }
    return std::string(reinterpret_cast<const char*>(out.data()), out_size);
}

std::string base64(const unsigned char* data, size_t n) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = data[i] << 16;
        if (i + 1 < n) v |= data[i + 1] << 8;
        if (i + 2 < n) v |= data[i + 2];
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += i + 1 < n ? t[(v >> 6) & 63] : '=';
        out += i + 2 < n ? t[v & 63] : '=';
    }
    return out;
}

// The content-security-policy source expression of a script.
std::string script_hash(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return "'sha256-" + base64(md, len) + "'";
}

std::string c_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc < 3) {
        std::cerr << "usage: qsp-embed-assets OUT.cpp DIST_DIR [--file /path=FILE]...\n";
        return 2;
    }
    fs::path out_path = argv[1];
    fs::path dist = argv[2];
    std::map<std::string, std::string> files;  // url path -> decoded bytes
    std::string pubkey;
    std::string icon;

    if (fs::is_directory(dist)) {
        for (const auto& e : fs::recursive_directory_iterator(dist)) {
            if (!e.is_regular_file()) continue;
            std::string rel = fs::relative(e.path(), dist).generic_string();
            files["/" + rel] = read_all(e.path());
        }
    }
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--file" && i + 1 < argc) {
            std::string spec = argv[++i];
            auto eq = spec.find('=');
            if (eq == std::string::npos) throw std::runtime_error("bad --file " + spec);
            fs::path src = spec.substr(eq + 1);
            if (fs::is_regular_file(src)) files[spec.substr(0, eq)] = read_all(src);
        } else if (a == "--icon" && i + 1 < argc) {
            fs::path src = argv[++i];
            if (fs::is_regular_file(src)) icon = read_all(src);
        } else if (a == "--pubkey" && i + 1 < argc) {
            std::string key = read_all(argv[++i]);
            pubkey = base64(reinterpret_cast<const unsigned char*>(key.data()), key.size());
        } else {
            throw std::runtime_error("unknown argument " + a);
        }
    }
    if (!files.count("/index.html")) files["/index.html"] = PLACEHOLDER;

    // The page script: the one module script under /assets/.
    std::string hash;
    for (const auto& [path, bytes] : files) {
        if (path.starts_with("/assets/") && path.ends_with(".js")) {
            hash = script_hash(bytes);
            break;
        }
    }

    std::ostringstream src;
    src << "// Generated by qsp-embed-assets from the page's build output. Do not edit.\n"
        << "#include \"app/app_assets.hpp\"\n\nnamespace qsp {\nnamespace {\n";
    size_t n = 0;
    for (const auto& [path, bytes] : files) {
        std::string z = compress(bytes);
        src << "// " << path << ": " << z.size() << " compressed bytes, " << bytes.size() << " decoded\n";
        src << "const unsigned char ASSET" << n << "[] = {";
        for (size_t i = 0; i < z.size(); ++i) {
            if (i % 24 == 0) src << "\n    ";
            src << static_cast<unsigned>(static_cast<unsigned char>(z[i])) << ",";
        }
        src << "\n};\n";
        ++n;
    }
    src << "const AssetEntry ENTRIES[] = {\n";
    n = 0;
    for (const auto& [path, bytes] : files) {
        src << "    {" << c_string(path) << ", ASSET" << n << ", sizeof ASSET" << n << "},\n";
        ++n;
    }
    src << "};\n}  // namespace\n\n"
        << "AssetTable embedded_page_assets() {\n"
        << "    return AssetTable{std::vector<AssetEntry>(std::begin(ENTRIES), std::end(ENTRIES)), " << c_string(hash)
        << "};\n}\n\n"
        << "void embedded_window_icon(const unsigned char*& bytes, std::size_t& size) {\n";
    if (icon.empty()) {
        src << "    bytes = nullptr;\n    size = 0;\n}\n\n";
    } else {
        src << "    static const unsigned char ICON[] = {";
        for (size_t i = 0; i < icon.size(); ++i) {
            if (i % 24 == 0) src << "\n        ";
            src << static_cast<unsigned>(static_cast<unsigned char>(icon[i])) << ",";
        }
        src << "\n    };\n    bytes = ICON;\n    size = sizeof ICON;\n}\n\n";
    }
    src << "const char* embedded_update_public_key() {\n    return " << c_string(pubkey) << ";\n}\n\n"
        << "}  // namespace qsp\n";

    std::string text = src.str();
    // Only rewrite when the content changed, so unchanged pages do not rebuild.
    if (fs::exists(out_path) && read_all(out_path) == text) return 0;
    fs::create_directories(out_path.parent_path());
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + out_path.string());
    return 0;
} catch (const std::exception& e) {
    std::cerr << "qsp-embed-assets: " << e.what() << "\n";
    return 1;
}
