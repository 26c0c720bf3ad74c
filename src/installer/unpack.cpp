#include "installer/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "installer/tar_headers.hpp"
#include "installer/zip_directory.hpp"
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
    ArchiveReader() {
        if (a == nullptr) throw Error("The archive reader could not be created");
    }
    ~ArchiveReader() { archive_read_free(a); }
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;
};

// The error number given with a message of our own (the reader's "misc").
constexpr int NO_ERRNO = -1;

// Hands a failure of our own to the reader that called back.
la_ssize_t callback_failed(archive* a, const char* message) {
    archive_set_error(a, NO_ERRNO, "%s", message);
    return -1;
}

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
            return callback_failed(a, e.what());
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
            return callback_failed(a, e.what());
        }
    }

    files::Reader& file_;
    std::vector<char> block_;
};

// Entry names are read by our own code from the archive's bytes, the same
// on every system and in every locale, and kept byte for byte (no
// character is composed or replaced): a name that states UTF-8 (the zip
// UTF-8 flag, a pax record, an Info-ZIP Unicode path) must be UTF-8; any
// other is taken as UTF-8 when it is, else as code page 437
// (entry_name_text). A name that cannot be read fails the unpacking: an
// entry is never skipped for its name's encoding.
constexpr const char* UNREADABLE_NAME = "An entry name in the package cannot be read";

std::optional<std::string> name_text(std::string_view raw, bool stated_utf8) {
    if (stated_utf8 && !utf8_is_valid(raw)) return std::nullopt;
    return entry_name_text(raw);
}

std::string entry_name(std::string_view raw, bool stated_utf8) {
    auto text = name_text(raw, stated_utf8);
    if (!text) throw Error(UNREADABLE_NAME);
    return std::move(*text);
}

// Copies the current entry's data into `out`; the file ends at `size` when
// that is beyond the last data (a sparse entry's trailing hole). Gives the
// bytes of data read. Reader failures are thrown as the reader's error,
// write failures as the system's error.
std::uint64_t copy_entry_data(archive* a, files::Writer& out, la_int64_t size = 0) {
    const void* block = nullptr;
    size_t block_size = 0;
    la_int64_t offset = 0;
    la_int64_t written = 0;
    std::uint64_t read = 0;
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
        read += block_size;
    }
    const auto end = static_cast<std::uint64_t>(std::max<la_int64_t>(std::max(written, size), 0));
    if (out.size() < end) out.set_size(end);
    return read;
}

// ---- zip ---------------------------------------------------------------------

// The data of the zip entries to be written, one after another, as a zip
// stream of their own for the archive reader, which only decompresses them
// and checks their CRC-32: each entry's compressed bytes from the package
// behind a local header of ours, named by the entry's index in the central
// directory and stating the directory's method, sizes and CRC-32 and
// nothing else (no attributes, no flags, no extra field but Zip64 sizes).
class ZipData {
public:
    ZipData(files::Reader& file, const std::vector<ZipEntryRecord>& entries, std::vector<std::size_t> order)
        : file_(file), entries_(entries), order_(std::move(order)), block_(64 * 1024) {}

    // Copies the data of the entry `index`, the next one of the order, into
    // `out`.
    void copy(std::size_t index, files::Writer& out) {
        archive* a = reader_.a;
        if (!opened_) {
            archive_read_support_format_zip_streamable(a);
            archive_read_set_read_callback(a, &ZipData::read);
            archive_read_set_callback_data(a, this);
            if (archive_read_open1(a) != ARCHIVE_OK) throw reader_error(a);
            opened_ = true;
        }
        archive_entry* entry = nullptr;
        if (archive_read_next_header(a, &entry) != ARCHIVE_OK) throw reader_error(a);
        const char* name = archive_entry_pathname(entry);
        if (name == nullptr || name != std::to_string(index)) throw Error("The zip entries could not be read in order");
        copy_entry_data(a, out);
    }

private:
    static void put(std::string& out, std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }

    static std::string local_header(std::size_t index, const ZipEntryRecord& e) {
        constexpr std::uint64_t IN_ZIP64 = 0xFFFFFFFF;
        const bool zip64 = e.size >= IN_ZIP64 || e.compressed_size >= IN_ZIP64;
        const std::string name = std::to_string(index);
        std::string h;
        put(h, 0x04034b50, 4);
        put(h, zip64 ? 45 : 20, 2);  // version needed
        put(h, 0, 2);                // flags
        put(h, e.method, 2);
        put(h, 0, 2);     // time
        put(h, 0x21, 2);  // date: 1980-01-01
        put(h, e.crc32, 4);
        put(h, zip64 ? IN_ZIP64 : e.compressed_size, 4);
        put(h, zip64 ? IN_ZIP64 : e.size, 4);
        put(h, name.size(), 2);
        put(h, zip64 ? 20 : 0, 2);
        h += name;
        if (zip64) {
            put(h, 0x0001, 2);
            put(h, 16, 2);
            put(h, e.size, 8);
            put(h, e.compressed_size, 8);
        }
        return h;
    }

    static la_ssize_t read(archive* a, void* data, const void** buffer) {
        auto* self = static_cast<ZipData*>(data);
        try {
            while (self->next_ < self->order_.size()) {
                const std::size_t index = self->order_[self->next_];
                const ZipEntryRecord& e = self->entries_[index];
                if (self->in_header_) {
                    self->header_ = local_header(index, e);
                    self->in_header_ = false;
                    self->done_ = 0;
                    *buffer = self->header_.data();
                    return static_cast<la_ssize_t>(self->header_.size());
                }
                if (self->done_ < e.compressed_size) {
                    const auto want = static_cast<std::size_t>(
                        std::min<std::uint64_t>(self->block_.size(), e.compressed_size - self->done_));
                    self->file_.seek(e.data_offset + self->done_);
                    const std::size_t got = self->file_.read(self->block_.data(), want);
                    if (got == 0) return callback_failed(a, "The package ends inside an entry's data");
                    self->done_ += got;
                    *buffer = self->block_.data();
                    return static_cast<la_ssize_t>(got);
                }
                ++self->next_;
                self->in_header_ = true;
            }
            return 0;
        } catch (const std::exception& e) {
            return callback_failed(a, e.what());
        }
    }

    files::Reader& file_;
    const std::vector<ZipEntryRecord>& entries_;
    std::vector<std::size_t> order_;  // the entries served, by index
    std::vector<char> block_;
    std::size_t next_ = 0;  // the place in order_ of the entry being served
    bool in_header_ = true;
    std::string header_;
    std::uint64_t done_ = 0;  // bytes of the entry's data served
    bool opened_ = false;
    ArchiveReader reader_;  // last: freed before what it reads from
};

// The entry's name as UTF-8 text, or none when it cannot be read.
std::optional<std::string> zip_name(const ZipEntryRecord& e) {
    if (!e.name_is_utf8() && e.unicode_path) return e.unicode_path;
    return name_text(e.name, e.name_is_utf8());
}

// ---- tar ---------------------------------------------------------------------

// The package's tar stream, decompressed once, read by the tar reader
// through this. The bytes from the position where the reader starts on an
// entry's headers are kept until the entry's name has been read from them;
// otherwise only what the reader has not consumed yet is kept.
class TarStream {
public:
    explicit TarStream(files::Reader& file) : source_(file, 32 * 1024) {}

    // Opens the gzip stream. Throws the reader's error, or "The package is
    // not gzip-compressed data".
    void open_gzip() {
        archive* gz = gzip_.a;
        archive_read_support_filter_gzip(gz);
        archive_read_support_format_raw(gz);
        if (source_.open(gz) != ARCHIVE_OK) throw reader_error(gz);
        if (archive_filter_code(gz, 0) != ARCHIVE_FILTER_GZIP) throw Error("The package is not gzip-compressed data");
        archive_entry* whole = nullptr;
        if (archive_read_next_header(gz, &whole) != ARCHIVE_OK) throw reader_error(gz);
    }

    // Hands the tar stream to the tar reader.
    int open(archive* tar) {
        tar_ = tar;
        archive_read_set_read_callback(tar, &TarStream::read);
        archive_read_set_callback_data(tar, this);
        return archive_read_open1(tar);
    }

    // Keeps every byte from the tar reader's position on, until headers().
    void keep_from_here() {
        holding_ = true;
        floor_ = std::max(floor_, position());
        trim();
    }

    // The bytes from the position where the reader began the entry just
    // read to where its headers end; keeping stops.
    std::string_view headers() {
        holding_ = false;
        const la_int64_t from = archive_read_header_position(tar_);
        const std::uint64_t to = position();
        if (from < 0 || static_cast<std::uint64_t>(from) < kept_from_ || to < static_cast<std::uint64_t>(from) ||
            to > kept_from_ + kept_.size())
            throw Error(UNREADABLE_NAME);
        return std::string_view(kept_).substr(static_cast<std::size_t>(from - kept_from_),
                                              static_cast<std::size_t>(to - from));
    }

private:
    // The tar reader's position: the bytes of the stream it has consumed.
    std::uint64_t position() const {
        const la_int64_t p = archive_filter_bytes(tar_, 0);
        return p > 0 ? static_cast<std::uint64_t>(p) : 0;
    }

    void trim() {
        if (floor_ <= kept_from_) return;
        const auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(floor_ - kept_from_, kept_.size()));
        kept_.erase(0, drop);
        kept_from_ += drop;
    }

    static la_ssize_t read(archive* a, void* data, const void** buffer) {
        auto* self = static_cast<TarStream*>(data);
        try {
            if (!self->holding_) self->floor_ = std::max(self->floor_, self->position());
            self->trim();
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int r = archive_read_data_block(self->gzip_.a, &block, &size, &offset);
            if (r == ARCHIVE_EOF) return 0;
            if (r != ARCHIVE_OK) return callback_failed(a, reader_error(self->gzip_.a).full().c_str());
            self->kept_.append(static_cast<const char*>(block), size);
            *buffer = block;
            return static_cast<la_ssize_t>(size);
        } catch (const std::exception& e) {
            return callback_failed(a, e.what());
        }
    }

    ArchiveSource source_;
    ArchiveReader gzip_;  // after its source: freed first
    archive* tar_ = nullptr;
    std::string kept_;  // stream bytes from kept_from_ on
    std::uint64_t kept_from_ = 0;
    std::uint64_t floor_ = 0;  // bytes before it are no longer needed
    bool holding_ = false;
};

// Bytes that hard links may copy: what the package's own files hold so far
// and 1 MiB more (for small files linked many times), so that however many
// links name one large file, unpacking writes at most about twice what the
// package holds.
struct LinkAllowance {
    static constexpr std::uint64_t EXTRA = 1024 * 1024;
    std::uint64_t data = 0;    // bytes of file data read from the package
    std::uint64_t copied = 0;  // bytes copied for hard links

    bool allows(std::uint64_t size) const { return size <= data + EXTRA - copied; }
};

// The file that the hard link `name` (at `parts`) names, open for its copy,
// with the copy's bytes counted; none for a link to itself. The file must be
// a regular file unpacked before the link, reached as an entry path is (root
// parts dropped, no ".."), and the copy must fit the allowance; otherwise
// the package is refused with a message that names the link.
std::optional<files::Reader> hard_link_source(ConfinedWriter& writer, const std::string& name,
                                              const std::vector<std::string>& parts, const TarEntryText& text,
                                              LinkAllowance& allowance) {
    const auto not_before = [&] {
        return Error("The hard link " + name + " in the package points to " + utf8_lossy(text.link) +
                     ", which is not a file unpacked before it");
    };
    const auto target_name = name_text(text.link, text.link_is_utf8);
    const auto target = target_name ? tar_entry_parts(*target_name) : std::nullopt;
    if (!target) throw not_before();
    files::Reader source;
    try {
        source = writer.open_file(*target);
    } catch (const Error&) {
        throw not_before();
    }
    if (*target == parts) return std::nullopt;
    const std::uint64_t size = source.size();
    if (!allowance.allows(size))
        throw Error("The hard link " + name + " in the package would copy more data than the package's files hold");
    allowance.copied += size;
    return source;
}

// The entry's time and, when its recorded mode lacks the owner's write
// permission, the read-only mark; then the file is closed.
void finish_tar_file(files::Writer& out, archive_entry* entry) {
    if (archive_entry_mtime_is_set(entry)) out.set_times(archive_entry_mtime(entry), archive_entry_mtime_nsec(entry));
    if ((archive_entry_mode(entry) & 0200) == 0) out.make_read_only();
    out.close();
}

}  // namespace

void extract_zip(const fs::path& archive_path, const fs::path& dest) {
    files::Reader file = files::Reader::open(archive_path);
    const std::vector<ZipEntryRecord> entries =
        with_context([&] { return read_zip_directory(file); },
                     [] { return std::string("The downloaded package is not a valid zip archive"); });

    // What becomes of each entry, decided before anything is written, so
    // that the data of the files to write can be read in one stream.
    enum class Action { Skip, Folder, File, UnreadableName, Encrypted };
    struct Step {
        Action action = Action::Skip;
        std::vector<std::string> parts;
    };
    std::vector<Step> steps(entries.size());
    std::vector<std::size_t> files_in_order;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntryRecord& e = entries[i];
        Step& step = steps[i];
        const auto name = zip_name(e);
        if (!name) {
            step.action = Action::UnreadableName;
            continue;
        }
        auto parts = zip_entry_parts(*name);
        if (!parts || is_macos_metadata(*parts)) continue;
        step.parts = std::move(*parts);
        const bool is_folder = (!name->empty() && (name->back() == '/' || name->back() == '\\')) || e.folder_attribute;
        if (is_folder) {
            step.action = Action::Folder;
        } else if (step.parts.empty()) {
            continue;  // a file name that is only "." parts
        } else if (e.encrypted()) {
            step.action = Action::Encrypted;
        } else {
            step.action = Action::File;
            files_in_order.push_back(i);
        }
    }

    ConfinedWriter writer(dest);
    ZipData data(file, entries, std::move(files_in_order));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Step& step = steps[i];
        switch (step.action) {
            case Action::Skip: continue;
            case Action::UnreadableName: throw Error(UNREADABLE_NAME);
            case Action::Encrypted:
                // The program never has the password.
                throw Error("The package holds an encrypted entry: " + *zip_name(entries[i]));
            case Action::Folder: writer.folder(step.parts, step.parts.size()); continue;
            case Action::File: break;
        }
        writer.folder(step.parts, step.parts.size() - 1);
        files::Writer out;
        try {
            out = writer.create_file(step.parts);
        } catch (const Error& e) {
            throw Error(context_text::write_failed(writer.target(step.parts)), e);
        }
        // A link entry is a file like any other: its data is the link's text.
        data.copy(i, out);
        out.close();
    }
}

void extract_tar_gz(const fs::path& archive_path, const fs::path& dest) {
    files::Reader file = files::Reader::open(archive_path);
    // The reader's own handling of names (a folder told by its trailing
    // "/") is the same in every locale.
    const Utf8ThreadLocale name_locale;
    TarStream stream(file);  // outlives the reader that reads from it
    stream.open_gzip();
    ArchiveReader reader;
    archive* a = reader.a;
    archive_read_support_format_tar(a);
    if (stream.open(a) != ARCHIVE_OK) throw reader_error(a);

    ConfinedWriter writer(dest);
    writer.open_dest();
    LinkAllowance allowance;
    for (std::size_t index = 0;; ++index) {
        // The rest of the last entry goes first, so that only the next
        // entry's headers are kept.
        if (index > 0 && archive_read_data_skip(a) != ARCHIVE_OK) throw reader_error(a);
        stream.keep_from_here();
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN || r == ARCHIVE_RETRY) throw reader_error(a);
        const auto text = read_tar_entry_text(stream.headers());
        if (!text) throw Error(UNREADABLE_NAME);
        const std::string name = entry_name(text->name, text->name_is_utf8);
        const auto parts = tar_entry_parts(name);
        if (!parts) continue;

        // No link is ever made. A symbolic link is written as a file holding
        // the link's text; a hard link as a copy of the file it names (a hard
        // link with data of its own, as pax allows, holds that data).
        const auto type = archive_entry_filetype(entry);
        const bool hard_link = archive_entry_hardlink(entry) != nullptr || archive_entry_hardlink_w(entry) != nullptr;
        const bool copy = hard_link && type != AE_IFLNK && !(type == AE_IFREG && archive_entry_size(entry) > 0);
        if (!copy && type != AE_IFLNK && type != AE_IFDIR && type != AE_IFREG) continue;  // devices, pipes, sockets
        try {
            if (copy) {
                auto source = hard_link_source(writer, name, *parts, *text, allowance);
                if (!source) continue;  // a link to itself: the file is there
                files::Writer out = writer.create_file(*parts);
                std::vector<char> block(64 * 1024);
                while (const std::size_t n = source->read(block.data(), block.size())) out.write(block.data(), n);
                finish_tar_file(out, entry);
                continue;
            }
            if (type == AE_IFDIR) {
                writer.folder(*parts, parts->size());
                continue;
            }
            files::Writer out = writer.create_file(*parts);
            if (type == AE_IFLNK) {
                out.write(text->link);
            } else {
                // A sparse entry ends with the size its header records.
                allowance.data +=
                    copy_entry_data(a, out, archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0);
            }
            finish_tar_file(out, entry);
        } catch (const Error& e) {
            throw Error("Failed to extract the downloaded package", e);
        }
    }
}

}  // namespace qsp
