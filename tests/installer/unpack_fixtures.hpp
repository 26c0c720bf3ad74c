// Test packages: real zip and tar.gz files written with libarchive's writer,
// including entries that no honest archiver would produce.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "installer/zip_directory.hpp"
#include "support/sandbox.hpp"

namespace qsp::test {

// One archive entry to be written through libarchive; the factories set the kind and the mode
// (folders 0755, symlinks 0777, all else 0644), and every entry keeps the same mtime unless
// changed.
struct ArchiveItem {
    enum class Kind { File, Folder, Symlink, Hardlink, Fifo };
    std::string name;
    std::string data;
    Kind kind = Kind::File;
    std::string link;  // target of a Symlink or Hardlink
    int mode = 0644;
    std::time_t mtime = 1600000000;

    // Aggregate initialization in member order: name, data, kind, link, mode; mtime keeps its
    // default.
    static ArchiveItem file(std::string name, std::string data, int mode = 0644) {
        return {std::move(name), std::move(data), Kind::File, {}, mode};
    }
    static ArchiveItem folder(std::string name) { return {std::move(name), {}, Kind::Folder, {}, 0755}; }
    static ArchiveItem symlink(std::string name, std::string target) {
        return {std::move(name), {}, Kind::Symlink, std::move(target), 0777};
    }
    static ArchiveItem hardlink(std::string name, std::string target) {
        return {std::move(name), {}, Kind::Hardlink, std::move(target), 0644};
    }
    static ArchiveItem fifo(std::string name) { return {std::move(name), {}, Kind::Fifo, {}, 0644}; }
};

// Zip and TarGz are full archives, PlainTar is a tar without compression, and GzipOnly gzips raw
// bytes with no archive format around them.
enum class ArchiveKind { Zip, TarGz, PlainTar, GzipOnly };

// The archive is built with the chosen format and filters, the entries are added in the given
// order, and the file is written last; zip_options and passphrase apply only to zip.
inline void write_archive(const std::filesystem::path& path, const std::vector<ArchiveItem>& items, ArchiveKind kind,
                          const char* zip_options = nullptr, const char* passphrase = nullptr) {
    archive* a = archive_write_new();
    // Warnings pass; anything worse frees the writer and throws with libarchive's message, or "?"
    // when it has none.
    auto check = [&](int r, const char* what) {
        if (r < ARCHIVE_WARN) {
            std::string msg = std::string(what) + ": " + (archive_error_string(a) ? archive_error_string(a) : "?");
            archive_write_free(a);
            throw std::runtime_error(msg);
        }
    };
    switch (kind) {
        case ArchiveKind::Zip:
            check(archive_write_set_format_zip(a), "format");
            if (zip_options) check(archive_write_set_options(a, zip_options), "options");
            if (passphrase) check(archive_write_set_passphrase(a, passphrase), "passphrase");
            break;
        case ArchiveKind::TarGz:
            check(archive_write_set_format_pax_restricted(a), "format");
            check(archive_write_add_filter_gzip(a), "gzip");
            break;
        case ArchiveKind::PlainTar: check(archive_write_set_format_pax_restricted(a), "format"); break;
        case ArchiveKind::GzipOnly:
            check(archive_write_set_format_raw(a), "format");
            check(archive_write_add_filter_gzip(a), "gzip");
            break;
    }
    // Written to memory, then to the file in one go: the same bytes on
    // every system, whatever its path type.
    std::string bytes;
    // The write callback appends every block to the string and reports all of it written.
    const auto append = [](archive*, void* out, const void* data, size_t size) -> la_ssize_t {
        static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
    };
    check(archive_write_set_bytes_in_last_block(a, 1), "last block");  // no padding after the end
    check(archive_write_open(a, &bytes, nullptr, append, nullptr), "open");
    for (const ArchiveItem& item : items) {
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, item.name.c_str());
        archive_entry_set_mtime(e, item.mtime, 0);
        // mode becomes the entry's permission bits, whatever its kind.
        archive_entry_set_perm(e, static_cast<mode_t>(item.mode));
        switch (item.kind) {
            case ArchiveItem::Kind::File:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_size(e, static_cast<la_int64_t>(item.data.size()));
                break;
            case ArchiveItem::Kind::Folder: archive_entry_set_filetype(e, AE_IFDIR); break;
            case ArchiveItem::Kind::Symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_copy_symlink(e, item.link.c_str());
                break;
            // A hard link is written as a regular entry naming its target, with no size and no
            // data.
            case ArchiveItem::Kind::Hardlink:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_copy_hardlink(e, item.link.c_str());
                break;
            case ArchiveItem::Kind::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
        }
        check(archive_write_header(a, e), "header");
        // Only entries with data write any; folders, links and fifos have none.
        if (!item.data.empty()) {
            la_ssize_t n = archive_write_data(a, item.data.data(), item.data.size());
            if (n < 0) check(static_cast<int>(n), "data");
        }
        archive_entry_free(e);
    }
    // Closing flushes the archive's end through the callback; only then are the bytes complete.
    check(archive_write_close(a), "close");
    archive_write_free(a);
    write_file(path, bytes);
}

inline void write_zip(const std::filesystem::path& path, const std::vector<ArchiveItem>& items,
                      const char* options = nullptr, const char* passphrase = nullptr) {
    write_archive(path, items, ArchiveKind::Zip, options, passphrase);
}
inline void write_tar_gz(const std::filesystem::path& path, const std::vector<ArchiveItem>& items) {
    write_archive(path, items, ArchiveKind::TarGz);
}

// ---- archives written byte by byte ------------------------------------------
//
// For names that no archiver writes through a library: raw bytes with or
// without the zip UTF-8 flag, pax records of any content.

struct RawZipEntry {
    std::string name;  // the bytes stored as the name
    std::string data;
    bool utf8_flag = false;
    std::string extra = {};  // extra fields, in the local and the central header
};

// A zip of stored (uncompressed) entries.
inline std::string raw_zip(const std::vector<RawZipEntry>& entries) {
    // out collects the local headers with their data; central collects the directory records,
    // appended after all entries.
    std::string out, central;
    // Little-endian: the low byte first, so 0x1234 becomes 0x34 then 0x12; u32 writes its low half
    // first in the same way.
    const auto u16 = [](std::string& s, unsigned v) {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    const auto u32 = [&](std::string& s, std::uint32_t v) {
        u16(s, v & 0xFFFF);
        u16(s, v >> 16);
    };
    for (const RawZipEntry& e : entries) {
        // Where this entry's local header starts, recorded in its central record.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        // utf8_flag sets 0x0800 in the flag field of both headers.
        const unsigned flags = e.utf8_flag ? 0x0800 : 0;
        // Entries are stored uncompressed, so the compressed and uncompressed sizes written below
        // are both the data's length.
        const std::uint32_t crc = crc32_of(e.data);
        const auto size = static_cast<std::uint32_t>(e.data.size());
        // Local header: signature, version 20, flags, method 0 for stored data, fixed time and
        // date, CRC, the two sizes, then name and extra lengths.
        u32(out, 0x04034b50);
        u16(out, 20);
        u16(out, flags);
        u16(out, 0);
        u16(out, 0);
        u16(out, 0x21);
        u32(out, crc);
        u32(out, size);
        u32(out, size);
        u16(out, static_cast<unsigned>(e.name.size()));
        u16(out, static_cast<unsigned>(e.extra.size()));
        // The name bytes go in unchanged, whatever they hold.
        out += e.name + e.extra + e.data;
        u32(central, 0x02014b50);
        u16(central, 20);
        u16(central, 20);
        u16(central, flags);
        u16(central, 0);
        u16(central, 0);
        u16(central, 0x21);
        u32(central, crc);
        u32(central, size);
        u32(central, size);
        u16(central, static_cast<unsigned>(e.name.size()));
        u16(central, static_cast<unsigned>(e.extra.size()));
        // Comment length, disk number and internal attributes are all zero.
        u16(central, 0);
        u16(central, 0);
        u16(central, 0);
        // Names ending in '/' get external attribute 0x10, the folder bit; empty names and all
        // others get 0.
        u32(central, e.name.empty() || e.name.back() != '/' ? 0 : 0x10);
        u32(central, offset);
        central += e.name + e.extra;
    }
    // The central directory starts where the last entry's data ends.
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    // End record: disk numbers 0, the entry count twice, then the directory's size and offset, and
    // no comment; the counts are 16 bits wide.
    u32(out, 0x06054b50);
    u16(out, 0);
    u16(out, 0);
    u16(out, static_cast<unsigned>(entries.size()));
    u16(out, static_cast<unsigned>(entries.size()));
    u32(out, static_cast<std::uint32_t>(central.size()));
    u32(out, cd_offset);
    u16(out, 0);
    return out;
}

// One 512-byte ustar header.
inline std::string ustar_header(const std::string& name, std::size_t size, char type, const std::string& link = {}) {
    // Every field starts as NUL bytes.
    std::string h(512, '\0');
    // Writes text at the offset, cut to the field's width; shorter text leaves the rest of the
    // field as it was.
    const auto field = [&](std::size_t at, std::size_t width, const std::string& text) {
        h.replace(at, std::min(text.size(), width), text.substr(0, width));
    };
    // Writes width - 1 zero-padded octal digits and leaves the field's last byte NUL; a size of 5
    // in the 12-byte field becomes "00000000005". Bits beyond those digits are dropped.
    const auto octal = [&](std::size_t at, std::size_t width, std::uint64_t v) {
        std::string digits(width - 1, '0');
        for (std::size_t i = width - 1; i-- > 0; v >>= 3) digits[i] = static_cast<char>('0' + (v & 7));
        field(at, width, digits);
    };
    field(0, 100, name);
    // Folders get mode 0755 and everything else 0644; owner and group ids are 0 and the mtime is
    // fixed.
    octal(100, 8, type == '5' ? 0755 : 0644);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, size);
    octal(136, 12, 1600000000);
    h[156] = type;
    field(157, 100, link);
    // The magic "ustar" with its NUL, then version "00".
    field(257, 6, std::string("ustar\0", 6));
    field(263, 2, "00");
    // The checksum is the byte sum taken with its own field as eight spaces, then written as six
    // octal digits, which leaves its last two bytes as spaces.
    h.replace(148, 8, std::string(8, ' '));
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    octal(148, 7, sum);
    return h;
}

struct RawTarEntry {
    std::string name;  // the ustar header's name bytes
    std::string data;
    char type = '0';                                     // '0' file, '5' folder
    std::optional<std::string> pax_path = std::nullopt;  // a pax "path" record (any bytes)
    std::string link = {};                               // a link's target ('1' hard link, '2' symbolic)
    std::optional<std::string> pax_link = std::nullopt;  // a pax "linkpath" record (any bytes)
};

// An uncompressed tar of the entries (gzip it with write_archive's GzipOnly).
inline std::string raw_tar(const std::vector<RawTarEntry>& entries) {
    std::string out;
    // Pads to a multiple of 512 bytes with NULs: 5 bytes become 512, 512 stay 512, and empty data
    // stays empty.
    const auto padded = [](std::string data) {
        data.append((512 - data.size() % 512) % 512, '\0');
        return data;
    };
    // A pax record is "LEN key=value\n" where LEN counts its own digits, so len grows until it
    // fits: " path=a\n" is 8 bytes and 9 works (1 + 8), giving "9 path=a\n"; a 98-byte body tries
    // 99 (2 + 98 = 100), then 100 (3 + 98 = 101), and settles on 101.
    const auto record = [](const std::string& key, const std::string& value) {
        const std::string body = " " + key + "=" + value + "\n";
        std::size_t len = body.size() + 1;
        while (std::to_string(len).size() + body.size() != len) ++len;
        return std::to_string(len) + body;
    };
    for (const RawTarEntry& e : entries) {
        // A pax 'x' header placed right before its entry, carrying the path and linkpath records
        // for that entry.
        if (e.pax_path || e.pax_link) {
            const std::string records =
                (e.pax_path ? record("path", *e.pax_path) : "") + (e.pax_link ? record("linkpath", *e.pax_link) : "");
            out += ustar_header("PaxHeader/entry", records.size(), 'x') + padded(records);
        }
        out += ustar_header(e.name, e.data.size(), e.type, e.link) + padded(e.data);
    }
    // Two zero blocks end the archive.
    return out + std::string(1024, '\0');
}

// The bytes gzip-compressed (a single gzip member).
inline void write_gzip(const std::filesystem::path& path, const std::string& bytes) {
    // The raw format writes the single entry's data as the whole stream, so the file holds just
    // these bytes gzipped.
    write_archive(path, {ArchiveItem::file("data", bytes)}, ArchiveKind::GzipOnly);
}

// The process runs in the C locale until the object ends, so that nothing
// read from an archive can lean on a UTF-8 locale.
class CLocale {
public:
    // setlocale's returned string is copied into saved_ before switching, since the next setlocale
    // call may overwrite it.
    CLocale() : saved_(std::setlocale(LC_ALL, nullptr)) { std::setlocale(LC_ALL, "C"); }
    ~CLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
    // Not copyable, so the saved locale is restored exactly once.
    CLocale(const CLocale&) = delete;
    CLocale& operator=(const CLocale&) = delete;

private:
    std::string saved_;
};

// Every path below `root`, relative and with "/" separators; folders end in "/".
inline std::set<std::string> tree_of(const std::filesystem::path& root) {
    std::set<std::string> out;
    std::error_code ec;
    // A missing root gives an empty set instead of an error.
    if (!std::filesystem::exists(root, ec)) return out;
    // With default options the iterator does not descend into linked folders, so nothing reached
    // through a link is listed.
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != decltype(it)(); ++it) {
        std::string rel = it->path().lexically_relative(root).generic_string();
        // is_directory follows links, so linked folders are kept without the "/" that marks real
        // folders.
        if (it->is_directory() && !it->is_symlink()) rel += "/";
        out.insert(rel);
    }
    return out;
}

}  // namespace qsp::test
