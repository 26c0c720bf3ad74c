#include "installer/zip_directory.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "platform/unicode.hpp"

namespace qsp {

namespace {

constexpr std::uint32_t END_SIGNATURE = 0x06054b50;        // end of central directory record
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;  // Zip64 end record
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t ENTRY_SIGNATURE = 0x02014b50;  // central directory record
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;  // local file header
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t ZIP64_END_SIZE = 56;
constexpr std::size_t ENTRY_SIZE = 46;
constexpr std::size_t LOCAL_SIZE = 30;
constexpr std::size_t MAX_COMMENT = 0xFFFF;
constexpr std::uint32_t SIZE_IN_ZIP64 = 0xFFFFFFFF;

std::uint64_t le(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}
std::uint16_t u16(std::string_view b, std::size_t at) { return static_cast<std::uint16_t>(le(b, at, 2)); }
std::uint32_t u32(std::string_view b, std::size_t at) { return static_cast<std::uint32_t>(le(b, at, 4)); }
std::uint64_t u64(std::string_view b, std::size_t at) { return le(b, at, 8); }

// `size` bytes of the file from `offset`, or none when the file ends first.
std::optional<std::string> read_at(files::Reader& file, std::uint64_t offset, std::size_t size) {
    std::string out(size, '\0');
    file.seek(offset);
    std::size_t got = 0;
    while (got < size) {
        const std::size_t n = file.read(out.data() + got, size - got);
        if (n == 0) return std::nullopt;
        got += n;
    }
    return out;
}

Error bad(const char* reason) { return Error(reason); }

// Where the central directory lies and how many records it holds.
struct DirectoryPlace {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::uint64_t count = 0;
    // What every recorded offset falls short by (data before the archive).
    std::uint64_t shift = 0;
};

// The Zip64 end record that the locator just before the end record at
// `end_at` names, when both are sound.
std::optional<DirectoryPlace> zip64_place(files::Reader& file, std::uint64_t end_at) {
    if (end_at < ZIP64_LOCATOR_SIZE) return std::nullopt;
    const auto locator = read_at(file, end_at - ZIP64_LOCATOR_SIZE, ZIP64_LOCATOR_SIZE);
    if (!locator || u32(*locator, 0) != ZIP64_LOCATOR_SIGNATURE) return std::nullopt;
    if (u32(*locator, 4) != 0 || u32(*locator, 16) != 1) return std::nullopt;  // one volume only
    const std::uint64_t record_at = u64(*locator, 8);
    if (record_at > end_at - ZIP64_LOCATOR_SIZE) return std::nullopt;
    const auto record = read_at(file, record_at, ZIP64_END_SIZE);
    if (!record || u32(*record, 0) != ZIP64_END_SIGNATURE) return std::nullopt;
    if (u32(*record, 16) != 0 || u32(*record, 20) != 0 || u64(*record, 24) != u64(*record, 32)) return std::nullopt;
    DirectoryPlace place{u64(*record, 48), u64(*record, 40), u64(*record, 32), 0};
    if (place.start > record_at || place.size > record_at - place.start) return std::nullopt;
    return place;
}

DirectoryPlace find_directory(files::Reader& file) {
    const std::uint64_t file_size = file.size();
    if (file_size < END_SIZE) throw bad("The file is too short for a zip archive");
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, END_SIZE + MAX_COMMENT));
    const std::uint64_t tail_at = file_size - tail_size;
    const auto tail = read_at(file, tail_at, tail_size);
    if (!tail) throw bad("The zip archive ends early");
    // The last sound end record: one volume, the directory before it.
    for (std::size_t i = tail_size - END_SIZE + 1; i-- > 0;) {
        if (u32(*tail, i) != END_SIGNATURE) continue;
        const std::uint64_t end_at = tail_at + i;
        if (u16(*tail, i + 4) != 0 || u16(*tail, i + 6) != 0 || u16(*tail, i + 8) != u16(*tail, i + 10)) continue;
        const std::uint64_t size = u32(*tail, i + 12);
        const std::uint64_t recorded = u32(*tail, i + 16);
        if (recorded + size > end_at) continue;
        if (auto place = zip64_place(file, end_at)) return *place;
        // The directory lies just before the end record; offsets that fall
        // short of that by the same amount all do (data before the archive).
        return DirectoryPlace{end_at - size, size, u16(*tail, i + 10), end_at - size - recorded};
    }
    throw bad("The end of the zip archive's central directory is missing");
}

// The values of a Zip64 extra field (0x0001) that the record's own fields
// hand over to it, in their order.
void read_zip64_fields(std::string_view extra, ZipEntryRecord& e, std::uint64_t& header_offset, bool size_in_zip64,
                       bool compressed_in_zip64, bool offset_in_zip64) {
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const std::uint16_t id = u16(extra, at);
        const std::size_t length = u16(extra, at + 2);
        if (at + 4 + length > extra.size()) break;
        if (id == 0x0001) {
            std::string_view field = extra.substr(at + 4, length);
            const auto take = [&](std::uint64_t& value) {
                if (field.size() < 8) throw bad("A Zip64 extra field of the central directory is too short");
                value = u64(field, 0);
                field.remove_prefix(8);
            };
            if (size_in_zip64) take(e.size);
            if (compressed_in_zip64) take(e.compressed_size);
            if (offset_in_zip64) take(header_offset);
            return;
        }
        at += 4 + length;
    }
    if (size_in_zip64 || compressed_in_zip64 || offset_in_zip64)
        throw bad("A central directory record lacks its Zip64 extra field");
}

// The Info-ZIP Unicode path (0x7075, version 1) of the extra fields, when it
// is UTF-8 and was written for this very name.
std::optional<std::string> unicode_path(std::string_view extra, std::string_view name) {
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const std::uint16_t id = u16(extra, at);
        const std::size_t length = u16(extra, at + 2);
        if (at + 4 + length > extra.size()) break;
        if (id == 0x7075 && length >= 5) {
            const std::string_view field = extra.substr(at + 4, length);
            const std::string_view path = field.substr(5);
            if (field[0] == 1 && u32(field, 1) == crc32_of(name) && utf8_is_valid(path)) return std::string(path);
            return std::nullopt;
        }
        at += 4 + length;
    }
    return std::nullopt;
}

bool folder_attribute(std::uint16_t made_by, std::uint32_t attributes) {
    switch (made_by >> 8) {
        case 0: return (attributes & 0x10) != 0;                   // MS-DOS
        case 3: return ((attributes >> 16) & 0170000) == 0040000;  // Unix S_IFDIR
        default: return false;
    }
}

}  // namespace

std::uint32_t crc32_of(std::string_view bytes) {
    static constexpr std::array<std::uint32_t, 256> TABLE = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char ch : bytes) crc = TABLE[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::vector<ZipEntryRecord> read_zip_directory(files::Reader& file) {
    const DirectoryPlace place = find_directory(file);
    // Every record takes at least its fixed part: a count the directory
    // cannot hold is refused before anything is set aside for it.
    if (place.count > place.size / ENTRY_SIZE) throw bad("The central directory is shorter than its records");
    const auto directory = read_at(file, place.start, static_cast<std::size_t>(place.size));
    if (!directory) throw bad("The zip archive ends early");
    const std::string_view d = *directory;

    std::vector<ZipEntryRecord> entries;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;  // [start, end) of each entry in the file
    entries.reserve(static_cast<std::size_t>(place.count));
    extents.reserve(static_cast<std::size_t>(place.count) + 1);
    const std::uint64_t file_size = file.size();
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < place.count; ++i) {
        if (d.size() - at < ENTRY_SIZE || u32(d, at) != ENTRY_SIGNATURE)
            throw bad("A central directory record is damaged");
        const std::size_t name_length = u16(d, at + 28);
        const std::size_t extra_length = u16(d, at + 30);
        const std::size_t comment_length = u16(d, at + 32);
        if (d.size() - at - ENTRY_SIZE < name_length + extra_length + comment_length)
            throw bad("A central directory record is damaged");
        ZipEntryRecord e;
        e.flags = u16(d, at + 8);
        e.method = u16(d, at + 10);
        e.crc32 = u32(d, at + 16);
        e.compressed_size = u32(d, at + 20);
        e.size = u32(d, at + 24);
        e.name = std::string(d.substr(at + ENTRY_SIZE, name_length));
        e.folder_attribute = folder_attribute(u16(d, at + 4), u32(d, at + 38));
        std::uint64_t header_offset = u32(d, at + 42);
        const std::string_view extra = d.substr(at + ENTRY_SIZE + name_length, extra_length);
        read_zip64_fields(extra, e, header_offset, e.size == SIZE_IN_ZIP64, e.compressed_size == SIZE_IN_ZIP64,
                          header_offset == SIZE_IN_ZIP64);
        e.unicode_path = unicode_path(extra, e.name);
        at += ENTRY_SIZE + name_length + extra_length + comment_length;

        // The local header gives where the data begins.
        if (header_offset > file_size - place.shift) throw bad("An entry's local header lies beyond the archive");
        const std::uint64_t header_at = header_offset + place.shift;
        const auto local = read_at(file, header_at, LOCAL_SIZE);
        if (!local || u32(*local, 0) != LOCAL_SIGNATURE) throw bad("An entry's local header is damaged");
        e.data_offset = header_at + LOCAL_SIZE + u16(*local, 26) + u16(*local, 28);
        if (e.data_offset > file_size || e.compressed_size > file_size - e.data_offset)
            throw bad("An entry's data lies beyond the end of the archive");
        extents.emplace_back(header_at, e.data_offset + e.compressed_size);
        entries.push_back(std::move(e));
    }
    extents.emplace_back(place.start, place.start + place.size);
    std::sort(extents.begin(), extents.end());
    for (std::size_t k = 1; k < extents.size(); ++k)
        if (extents[k].first < extents[k - 1].second) throw bad("Entries of the zip archive overlap");
    return entries;
}

}  // namespace qsp
