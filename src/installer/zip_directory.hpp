// The central directory of a zip package, read by our own code so that
// every entry keeps its name exactly as stored (the archive reader would
// turn names into the locale's text and compose decomposed characters); the
// archive reader only decompresses each entry's data (unpack.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace qsp {

struct ZipEntryRecord {
    std::string name;  // the stored name's bytes
    // The Info-ZIP Unicode path (extra field 0x7075) when it is UTF-8 and
    // its check value matches the stored name (else it is out of date).
    std::optional<std::string> unicode_path;
    std::uint16_t flags = 0;   // general purpose bits (bit 0: encrypted, bit 11: the name is UTF-8)
    std::uint16_t method = 0;  // compression method
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    // Where the entry's compressed data begins in the file (after its local
    // header).
    std::uint64_t data_offset = 0;
    // The entry's attributes mark a folder (MS-DOS or Unix attributes).
    bool folder_attribute = false;

    bool name_is_utf8() const { return (flags & 0x0800) != 0; }
    bool encrypted() const { return (flags & 0x0001) != 0; }
};

// The entries in central-directory order. The end record is the last one in
// the file's final 64 KiB that is sound (Zip64 records are followed); data
// placed before the archive (offsets that all fall short by the same amount)
// is allowed for. Every entry's local header is read for the start of its
// data, and no two entries, nor an entry and the directory, may share bytes:
// each byte of the file is unpacked at most once. Throws an Error with the
// reason when the file holds no such directory (the caller says the package
// is not a valid zip archive), or the system's error when it cannot be read.
std::vector<ZipEntryRecord> read_zip_directory(files::Reader& file);

// The CRC-32 (ISO-HDLC, as zip and gzip use it) of the bytes.
std::uint32_t crc32_of(std::string_view bytes);

}  // namespace qsp
