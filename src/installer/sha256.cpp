/*
 * Hashes texts and files with the platform's incremental Sha256 and checks a downloaded package
 * against the digest it is expected to have.
 */
#include "installer/sha256.hpp"

#include <vector>

#include "base/error.hpp"
#include "platform/files.hpp"
#include "platform/unicode.hpp"

namespace qsp {
namespace fs = std::filesystem;

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes.data(), bytes.size());
    return h.finish_hex();
}

std::string sha256_file_hex(const fs::path& path) {
    // 1 MiB per read bounds memory whatever the file's size.
    constexpr std::size_t BUFFER = 1 << 20;
    std::vector<unsigned char> buf(BUFFER);
    Sha256 h;
    files::Reader in = files::Reader::open(path, {.sequential = true});
    for (;;) {
        const std::size_t n = in.read(buf.data(), buf.size());
        // A read of zero bytes ends the file; read errors are thrown by the reader and leave the
        // loop.
        if (n == 0) break;
        h.update(buf.data(), n);
    }
    return h.finish_hex();
}

void verify_sha256(const fs::path& package_file, std::string_view expected) {
    // Any failure to open or read the file is rethrown under this message.
    std::string actual = with_context([&] { return sha256_file_hex(package_file); },
                                      [] { return std::string("Failed to read the downloaded package"); });
    if (!equals_ascii_nocase(expected, actual))
        throw Error("Checksum mismatch. Expected " + std::string(expected) + ", got " + actual);
}

}  // namespace qsp
