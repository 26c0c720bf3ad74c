#include "installer/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "platform/confined_writer.hpp"
#include "platform/files.hpp"
#include "platform/thread_locale.hpp"
#include "platform/unicode.hpp"
#include "state/error_context.hpp"

namespace qsp {
namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> split_any_separator(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

}  // namespace

std::optional<std::vector<std::string>> zip_entry_parts(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (name.find(':') != std::string_view::npos) return std::nullopt;  // C:x, C:\x, and ADS names
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
    std::vector<std::string> out;
    for (std::string_view part : split_any_separator(name)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (out.empty()) return std::nullopt;
            out.pop_back();
            continue;
        }
        out.emplace_back(part);
    }
    return out;
}

std::optional<std::vector<std::string>> tar_entry_parts(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (name.find(':') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> out;
    for (std::string_view part : split_any_separator(name)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        out.emplace_back(part);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool is_macos_metadata(const std::vector<std::string>& parts) {
    for (const std::string& p : parts)
        if (p == "__MACOSX" || p.rfind("._", 0) == 0) return true;
    return false;
}

namespace {

// The upper half of code page 437, the zip format's default name encoding.
constexpr std::uint16_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

std::string entry_name_text(std::string_view raw) {
    if (utf8_is_valid(raw)) return std::string(raw);
    std::string out;
    out.reserve(raw.size() * 2);
    for (char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80)
            out.push_back(c);
        else
            append_utf8(out, CP437_HIGH[b - 0x80]);
    }
    return out;
}

namespace {

Error reader_error(archive* a) {
    const char* msg = archive_error_string(a);
    if (msg != nullptr && *msg != '\0') return Error(utf8_lossy(msg));
    int err = archive_errno(a);
    if (err > 0) return Error::os(err);
    return Error("The archive could not be read");
}

struct ArchiveReader {
    archive* a = archive_read_new();
    ~ArchiveReader() {
        if (a != nullptr) archive_read_free(a);
    }
};

// The error number given with a message of our own (the reader's "misc").
constexpr int NO_ERRNO = -1;

// The package file as the archive reader's source.
class ArchiveSource {
public:
    ArchiveSource(files::Reader& file, std::size_t block_size) : file_(file), block_(block_size) {}

    // Hands the source to the reader (archive_read_open_fd's behaviour over
    // our own file).
    int open(archive* a) {
        archive_read_set_read_callback(a, &ArchiveSource::read);
        archive_read_set_seek_callback(a, &ArchiveSource::seek);
        archive_read_set_skip_callback(a, &ArchiveSource::skip);
        archive_read_set_callback_data(a, this);
        return archive_read_open1(a);
    }

private:
    static la_ssize_t read(archive* a, void* data, const void** buffer) {
        auto* self = static_cast<ArchiveSource*>(data);
        *buffer = self->block_.data();
        try {
            return static_cast<la_ssize_t>(self->file_.read(self->block_.data(), self->block_.size()));
        } catch (const std::exception& e) {
            archive_set_error(a, NO_ERRNO, "%s", e.what());
            return -1;
        }
    }

    static la_int64_t seek(archive* a, void* data, la_int64_t offset, int whence) {
        auto* self = static_cast<ArchiveSource*>(data);
        try {
            la_int64_t base = 0;
            if (whence == SEEK_CUR) base = static_cast<la_int64_t>(self->file_.position());
            if (whence == SEEK_END) base = static_cast<la_int64_t>(self->file_.size());
            const la_int64_t to = base + offset;
            if (to < 0) {
                archive_set_error(a, NO_ERRNO, "Seek before the start of the package");
                return ARCHIVE_FATAL;
            }
            self->file_.seek(static_cast<std::uint64_t>(to));
            return to;
        } catch (const std::exception& e) {
            archive_set_error(a, NO_ERRNO, "%s", e.what());
            return ARCHIVE_FATAL;
        }
    }

    static la_int64_t skip(archive* a, void* data, la_int64_t request) {
        auto* self = static_cast<ArchiveSource*>(data);
        if (request <= 0) return 0;
        try {
            self->file_.seek(self->file_.position() + static_cast<std::uint64_t>(request));
            return request;
        } catch (const std::exception& e) {
            archive_set_error(a, NO_ERRNO, "%s", e.what());
            return -1;
        }
    }

    files::Reader& file_;
    std::vector<char> block_;
};

// Entry names are read the same on every system, whatever its locale and
// code pages. The main reader takes names that state no character set as
// UTF-8 too ("hdrcharset") and hands every name over as UTF-8. A name that is
// not UTF-8 fails there with the reader's warning; it is then taken from a
// second reader over the same package (RawNames), kept at the same entry,
// which hands names that state no character set over as their bytes
// (Utf8ThreadLocale sets the thread up for that), and entry_name_text reads
// those as code page 437. A name that states UTF-8 and is not UTF-8 fails in
// both: the unpacking stops.
constexpr const char* UNREADABLE_NAME = "An entry name in the package cannot be read";
constexpr const char* NAMES_AS_UTF8 = "hdrcharset=UTF-8";

// The reader's warning about the header just read begins with `about`
// ("Pathname", "Linkname": a name it could not convert).
bool warned_about(archive* a, int header_status, const char* about) {
    if (header_status != ARCHIVE_WARN) return false;
    const char* warning = archive_error_string(a);
    return warning != nullptr && std::strncmp(warning, about, std::strlen(about)) == 0;
}

bool name_warning(archive* a, int header_status) { return warned_about(a, header_status, "Pathname"); }

// The second reader, opened over the package only when a name needs it.
class RawNames {
public:
    // `formats` enables the reader's formats and filters.
    RawNames(const fs::path& archive_path, void (*formats)(archive*), std::size_t block_size)
        : path_(archive_path), formats_(formats), block_size_(block_size) {}

    // The entry at `index` (counting every header from 0) as this reader
    // sees it, or null when it cannot read that entry or its name.
    archive_entry* entry(std::size_t index) {
        if (failed_) return nullptr;
        if (index + 1 == next_) return current_ok_ ? current_ : nullptr;
        if (index < next_) return nullptr;  // passed already
        if (!reader_) {
            file_ = files::Reader::open(path_);
            source_ = std::make_unique<ArchiveSource>(*file_, block_size_);
            reader_ = std::make_unique<ArchiveReader>();
            if (reader_->a == nullptr) return fail();
            formats_(reader_->a);
            if (source_->open(reader_->a) != ARCHIVE_OK) return fail();
        }
        while (next_ <= index) {
            const int r = archive_read_next_header(reader_->a, &current_);
            ++next_;
            if (r == ARCHIVE_EOF || r < ARCHIVE_WARN) return fail();
            current_ok_ = !name_warning(reader_->a, r);
        }
        return current_ok_ ? current_ : nullptr;
    }

private:
    archive_entry* fail() {
        failed_ = true;
        return nullptr;
    }

    fs::path path_;
    void (*formats_)(archive*);
    std::size_t block_size_;
    // In this order: the reader goes before the source it reads from.
    std::optional<files::Reader> file_;
    std::unique_ptr<ArchiveSource> source_;
    std::unique_ptr<ArchiveReader> reader_;
    std::size_t next_ = 0;  // the index of the next header
    archive_entry* current_ = nullptr;
    bool current_ok_ = false;
    bool failed_ = false;
};

// The name of the entry at `index` as UTF-8 text. A name that cannot be read
// fails the unpacking: an entry is never skipped for its name's encoding.
std::string entry_name(archive* a, archive_entry* entry, int header_status, RawNames& raw_names, std::size_t index) {
    const char* text = archive_entry_pathname_utf8(entry);
    if (text != nullptr && !name_warning(a, header_status)) return entry_name_text(text);
    archive_entry* raw = raw_names.entry(index);
    const char* bytes = raw != nullptr ? archive_entry_pathname(raw) : nullptr;
    if (bytes == nullptr) throw Error(UNREADABLE_NAME);
    return entry_name_text(bytes);
}

void zip_formats(archive* a) { archive_read_support_format_zip_seekable(a); }

void tar_gz_formats(archive* a) {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
}

// Copies the current entry's data into `out`; the file ends at `size` when
// that is beyond the last data (a sparse entry's trailing hole). Reader
// failures are thrown as the reader's error, write failures as the system's
// error.
void copy_entry_data(archive* a, files::Writer& out, la_int64_t size = 0) {
    const void* block = nullptr;
    size_t block_size = 0;
    la_int64_t offset = 0;
    la_int64_t written = 0;
    for (;;) {
        int r = archive_read_data_block(a, &block, &block_size, &offset);
        if (r == ARCHIVE_EOF) break;
        // A warning here is a failed check of the entry (such as its CRC-32).
        if (r != ARCHIVE_OK) throw reader_error(a);
        if (offset != written) {
            // A hole of a sparse entry: skipped over, it reads as zeros.
            if (offset < 0) throw Error::os(EINVAL);
            out.seek(static_cast<std::uint64_t>(offset));
            written = offset;
        }
        out.write(block, block_size);
        written += static_cast<la_int64_t>(block_size);
    }
    const auto end = static_cast<std::uint64_t>(std::max<la_int64_t>(std::max(written, size), 0));
    if (out.size() < end) out.set_size(end);
}

// A zip file without entries: nothing but its end record (and the record's
// comment), stating no entries and an empty central directory.
bool is_empty_zip(files::Reader& file) {
    constexpr std::size_t END_RECORD = 22;
    std::string bytes;
    try {
        const std::uint64_t size = file.size();
        if (size < END_RECORD || size > END_RECORD + 0xFFFF) return false;
        bytes.resize(static_cast<std::size_t>(size));
        file.seek(0);
        std::size_t got = 0;
        while (got < bytes.size()) {
            const std::size_t n = file.read(bytes.data() + got, bytes.size() - got);
            if (n == 0) return false;
            got += n;
        }
    } catch (const Error&) {
        return false;
    }
    const auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16; };
    if (bytes.compare(0, 4, "PK\x05\x06") != 0) return false;
    return u16(4) == 0 && u16(6) == 0 && u16(8) == 0 && u16(10) == 0 && u32(12) == 0 && u32(16) == 0 &&
           END_RECORD + u16(20) == bytes.size();
}

}  // namespace

void extract_zip(const fs::path& archive_path, const fs::path& dest) {
    files::Reader file = files::Reader::open(archive_path);
    const Utf8ThreadLocale name_locale;
    ArchiveSource source(file, 64 * 1024);  // outlives the reader that reads from it
    ArchiveReader reader;
    archive* a = reader.a;
    if (a == nullptr) throw Error("The archive reader could not be created");
    zip_formats(a);
    if (archive_read_set_options(a, NAMES_AS_UTF8) != ARCHIVE_OK) throw reader_error(a);
    RawNames raw_names(archive_path, zip_formats, 64 * 1024);
    if (source.open(a) != ARCHIVE_OK) {
        // The reader does not recognise a zip without entries; it unpacks
        // to nothing.
        if (is_empty_zip(file)) return;
        throw Error("The downloaded package is not a valid zip archive", reader_error(a));
    }

    ConfinedWriter writer(dest);
    for (std::size_t index = 0;; ++index) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            if (index == 0) throw Error("The downloaded package is not a valid zip archive", reader_error(a));
            throw reader_error(a);
        }
        const std::string name = entry_name(a, entry, r, raw_names, index);
        auto parts = zip_entry_parts(name);
        if (!parts || is_macos_metadata(*parts)) continue;
        bool is_folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
        if (is_folder) {
            writer.folder(*parts, parts->size());
            continue;
        }
        if (parts->empty()) continue;  // a file name that is only "." parts
        writer.folder(*parts, parts->size() - 1);
        files::Writer out;
        try {
            out = writer.create_file(*parts);
        } catch (const Error& e) {
            throw Error(context_text::write_failed(writer.target(*parts)), e);
        }
        if (archive_entry_filetype(entry) == AE_IFLNK && archive_entry_size(entry) <= 0) {
            // A link entry becomes a plain file holding the link's text (its
            // bytes when they are not UTF-8).
            const char* link = archive_entry_symlink_utf8(entry);
            if (link == nullptr && r == ARCHIVE_WARN) {
                archive_entry* raw = raw_names.entry(index);
                if (raw != nullptr) link = archive_entry_symlink(raw);
            }
            if (link == nullptr) throw reader_error(a);
            out.write(link, std::strlen(link));
            archive_read_data_skip(a);
        } else {
            copy_entry_data(a, out);
        }
        out.close();
    }
}

void extract_tar_gz(const fs::path& archive_path, const fs::path& dest) {
    files::Reader file = files::Reader::open(archive_path);
    const Utf8ThreadLocale name_locale;
    ArchiveSource source(file, 32 * 1024);  // outlives the reader that reads from it
    ArchiveReader reader;
    archive* a = reader.a;
    if (a == nullptr) throw Error("The archive reader could not be created");
    tar_gz_formats(a);
    if (archive_read_set_options(a, NAMES_AS_UTF8) != ARCHIVE_OK) throw reader_error(a);
    RawNames raw_names(archive_path, tar_gz_formats, 32 * 1024);
    if (source.open(a) != ARCHIVE_OK) throw reader_error(a);
    if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) throw Error("The package is not gzip-compressed data");

    ConfinedWriter writer(dest);
    writer.open_dest();
    for (std::size_t index = 0;; ++index) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) throw reader_error(a);

        auto parts = tar_entry_parts(entry_name(a, entry, r, raw_names, index));
        if (!parts) continue;
        // Links of either kind and special files are never created. A link
        // whose target is not UTF-8 shows as one in the second reader.
        if (archive_entry_hardlink_utf8(entry) != nullptr) continue;
        if (warned_about(a, r, "Linkname") || name_warning(a, r)) {
            archive_entry* raw = raw_names.entry(index);
            if (raw == nullptr || archive_entry_hardlink(raw) != nullptr) continue;
        }
        const auto type = archive_entry_filetype(entry);
        try {
            if (type == AE_IFDIR) {
                writer.folder(*parts, parts->size());
                continue;
            }
            if (type != AE_IFREG) continue;
            files::Writer out = writer.create_file(*parts);
            // A sparse entry ends with the size its header records.
            copy_entry_data(a, out, archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0);
            if (archive_entry_mtime_is_set(entry))
                out.set_times(archive_entry_mtime(entry), archive_entry_mtime_nsec(entry));
            if ((archive_entry_mode(entry) & 0200) == 0) out.make_read_only();
            out.close();
        } catch (const Error& e) {
            throw Error("Failed to extract the downloaded package", e);
        }
    }
}

}  // namespace qsp
