/*
 * Reads an entry's name and link target straight from its tar header blocks. read_tar_entry_text
 * walks the blocks one at a time: each extension header's body is cut out by its octal or binary
 * size (tar_number) and skipped to the next block boundary, pax bodies are split into records by
 * read_pax, and the first extension that gives a name or target wins. The first block of any other
 * type is the entry's own header, whose fields fill in whatever is still missing, and ends the
 * walk.
 */
#include "installer/tar_headers.hpp"

#include <algorithm>
#include <cstdint>

namespace qsp {

namespace {

// Tar headers and the bodies of extension headers are laid out in 512-byte blocks.
constexpr std::size_t BLOCK = 512;
// Header fields: offset and width.
constexpr std::size_t NAME_AT = 0, NAME_WIDTH = 100;
constexpr std::size_t SIZE_AT = 124, COUNT_WIDTH = 12;
constexpr std::size_t TYPE_AT = 156;
constexpr std::size_t LINK_AT = 157, LINK_WIDTH = 100;
constexpr std::size_t MAGIC_AT = 257;
constexpr std::size_t PREFIX_AT = 345, PREFIX_WIDTH = 155;

// The text up to its first NUL.
std::string_view up_to_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

std::string_view field(std::string_view block, std::size_t at, std::size_t width) {
    return up_to_nul(block.substr(at, width));
}

// A numeric header field: octal digits after blanks, or a binary number
// marked by the first byte's high bit. None when negative or too large.
std::optional<std::uint64_t> tar_number(std::string_view f) {
    // Results are kept below 2^62, so every accepted size fits in size_t arithmetic and block
    // rounding without overflow.
    constexpr std::uint64_t LIMIT = std::uint64_t{1} << 62;
    std::uint64_t v = 0;
    const auto first = static_cast<unsigned char>(f[0]);
    // Base-256 form: the low 6 bits of the first byte are the top digits, each further byte adds 8
    // bits.
    if (first & 0x80) {
        if (first & 0x40) return std::nullopt;  // negative
        v = first & 0x3F;
        for (std::size_t i = 1; i < f.size(); ++i) {
            // Checked before shifting, so the value never reaches the limit.
            if (v >= LIMIT >> 8) return std::nullopt;
            v = v << 8 | static_cast<unsigned char>(f[i]);
        }
        return v;
    }
    // Octal form: leading blanks are skipped and digits are read up to the first non-octal byte (a
    // NUL or space terminator); no digits give 0, e.g. "00000001750 " gives 1000.
    std::size_t i = 0;
    while (i < f.size() && (f[i] == ' ' || f[i] == '\t')) ++i;
    // Each digit adds 3 bits; the check before the shift keeps the result below the limit.
    for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
        if (v >= LIMIT >> 3) return std::nullopt;
        v = v << 3 | static_cast<std::uint64_t>(f[i] - '0');
    }
    return v;
}

// What one pax header says about names.
struct PaxNames {
    std::string path, sparse_name, link;
    bool binary = false;  // "hdrcharset=BINARY": the texts state no character set
};

// The records "<length> <key>=<value>\n" of a pax header, or none when one
// of them is malformed (the archive reader then takes none of them).
std::optional<PaxNames> read_pax(std::string_view body) {
    PaxNames out;
    while (!body.empty()) {
        std::size_t length = 0, i = 0;
        for (; i < body.size() && body[i] != ' '; ++i) {
            if (body[i] < '0' || body[i] > '9') return std::nullopt;
            length = length * 10 + static_cast<std::size_t>(body[i] - '0');
            // Capping the length at six digits keeps the sum from overflowing.
            if (length > 999999) return std::nullopt;
        }
        // The length covers the whole record, digits, space and newline included; e.g. "12
        // path=a/b\n" is 2 + 1 + 8 + 1 = 12 bytes.
        if (i == body.size() || length <= i + 1 || length > body.size() || body[length - 1] != '\n')
            return std::nullopt;
        // Drops the length, the space and the trailing newline; for the example above this is the
        // 8 bytes "path=a/b".
        const std::string_view record = body.substr(i + 1, length - i - 2);  // "<key>=<value>"
        // The key is whatever comes before the first "=", searched only up to a NUL; a record with
        // an empty key or no "=" spoils the whole header.
        const std::size_t equals = up_to_nul(record).find('=');
        if (equals == 0 || equals == std::string_view::npos) return std::nullopt;
        const std::string_view key = record.substr(0, equals);
        const std::string_view value = up_to_nul(record.substr(equals + 1));
        // Later records of the same key overwrite earlier ones, so the last one of each counts.
        if (key == "path") out.path = value;
        if (key == "GNU.sparse.name") out.sparse_name = value;
        if (key == "linkpath") out.link = value;
        // A later "hdrcharset" record overrides an earlier one; any other value leaves the setting
        // as it was.
        if (key == "hdrcharset") {
            if (value == "BINARY") out.binary = true;
            if (value == "ISO-IR 10646 2000 UTF-8") out.binary = false;
        }
        body.remove_prefix(length);
    }
    return out;
}

}  // namespace

std::optional<TarEntryText> read_tar_entry_text(std::string_view headers) {
    TarEntryText out;
    bool has_name = false, has_link = false;
    // A trailing part shorter than a block is ignored.
    while (headers.size() >= BLOCK) {
        const std::string_view block = headers.substr(0, BLOCK);
        headers.remove_prefix(BLOCK);
        const char type = block[TYPE_AT];
        std::string_view body;
        // Only these types carry a body; a size larger than what is left makes the whole read
        // fail.
        if (type == 'x' || type == 'X' || type == 'L' || type == 'K' || type == 'g' || type == 'A') {
            const auto size = tar_number(block.substr(SIZE_AT, COUNT_WIDTH));
            if (!size || *size > headers.size()) return std::nullopt;
            body = headers.substr(0, static_cast<std::size_t>(*size));
            // Skips the body padded to whole blocks, e.g. a size of 700 skips 1024 bytes, but
            // never past the end of the input.
            headers.remove_prefix(
                std::min(headers.size(), (static_cast<std::size_t>(*size) + BLOCK - 1) / BLOCK * BLOCK));
        }
        switch (type) {
            case 'x':
            case 'X':
                if (const auto pax = read_pax(body)) {
                    const std::string& name = !pax->sparse_name.empty() ? pax->sparse_name : pax->path;
                    // A pax name or target is taken only if no earlier extension header gave one;
                    // its UTF-8 flag follows that same header's "hdrcharset".
                    if (!has_name && !name.empty()) {
                        out.name = name;
                        out.name_is_utf8 = !pax->binary;
                        has_name = true;
                    }
                    if (!has_link && !pax->link.empty()) {
                        out.link = pax->link;
                        out.link_is_utf8 = !pax->binary;
                        has_link = true;
                    }
                }
                continue;
            case 'L':
                // A long name settles the name even when its body is empty, so no later header or
                // the entry's own field replaces it.
                if (!has_name) out.name = up_to_nul(body);
                has_name = true;
                continue;
            case 'K':
                if (!has_link) out.link = up_to_nul(body);
                has_link = true;
                continue;
            case 'g':
            case 'A':
            // These carry nothing read here; a "V" header is passed over without a body being
            // skipped.
            case 'V': continue;
            default: break;
        }
        // The entry's own header.
        if (!has_name) {
            const std::string_view magic = block.substr(MAGIC_AT, 8);
            const std::string_view name = field(block, NAME_AT, NAME_WIDTH);
            const std::string_view prefix = field(block, PREFIX_AT, PREFIX_WIDTH);
            // POSIX ustar has "ustar" followed by a NUL at the magic; the GNU form "ustar  \0" has
            // no prefix field and keeps only its name.
            const bool ustar = magic.substr(0, 5) == "ustar" && magic != std::string_view("ustar  \0", 8);
            // A prefix already ending in "/" gets no second one, e.g. "a/" and "b" give "a/b".
            if (ustar && !prefix.empty())
                out.name = std::string(prefix) + (prefix.back() == '/' ? "" : "/") + std::string(name);
            else
                out.name = name;
        }
        // The entry's own header ends the walk, so later blocks are never read.
        if (!has_link) out.link = field(block, LINK_AT, LINK_WIDTH);
        return out;
    }
    // Only extension headers, or fewer than 512 bytes, were given.
    return std::nullopt;
}

}  // namespace qsp
