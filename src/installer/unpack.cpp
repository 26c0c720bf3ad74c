#include "installer/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/error.hpp"
#include "platform/unicode.hpp"
#include "state/error_context.hpp"

#ifdef _WIN32
#error "The confined writer of unpack.cpp has no Windows implementation yet"
#endif

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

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
constexpr std::uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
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
            append_utf8(out, kCp437High[b - 0x80]);
    }
    return out;
}

namespace {

std::string join_parts(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out.push_back('/');
        out += parts[i];
    }
    return out;
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Writes below one destination folder. Every folder on the way is opened
// relative to its parent without following links, so nothing can be written
// outside the destination even when a link lies in the tree.
class ConfinedWriter {
public:
    explicit ConfinedWriter(fs::path dest) : dest_(std::move(dest)) {}

    const fs::path& dest() const { return dest_; }

    // Creates the destination with its parents when it is not open yet.
    void open_dest() {
        if (dest_fd_.fd >= 0) return;
        std::error_code ec;
        fs::create_directories(dest_, ec);
        if (ec) throw Error::os(ec.value());
        int fd = ::open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw Error::from_errno();
        dest_fd_ = Fd(fd);
    }

    // The folder made of the first `count` parts, created when missing.
    // Throws the system's error.
    int folder(const std::vector<std::string>& parts, std::size_t count) {
        open_dest();
        // Each part must be one plain name; the name rules above ensure it,
        // this keeps the writer safe on its own.
        for (const std::string& part : parts)
            if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos)
                throw Error::os(EINVAL);
        if (count == 0) return dest_fd_.fd;
        std::string key = join_parts(parts, count);
        if (cached_fd_.fd >= 0 && key == cached_key_) return cached_fd_.fd;
        Fd current(::dup(dest_fd_.fd));
        if (current.fd < 0) throw Error::from_errno();
        for (std::size_t i = 0; i < count; ++i) {
            const char* name = parts[i].c_str();
            int next = ::openat(current.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 && errno == ENOENT) {
                if (::mkdirat(current.fd, name, 0755) != 0 && errno != EEXIST) throw Error::from_errno();
                next = ::openat(current.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (next < 0) throw Error::from_errno();
            current = Fd(next);
        }
        cached_key_ = std::move(key);
        cached_fd_ = std::move(current);
        return cached_fd_.fd;
    }

    // A new regular file at `parts` (at least one part), replacing a file or
    // link already there but never a folder. Returns its descriptor.
    // Throws the system's error.
    Fd create_file(const std::vector<std::string>& parts, mode_t mode = 0644) {
        int dir = folder(parts, parts.size() - 1);
        const char* name = parts.back().c_str();
        for (int attempt = 0;; ++attempt) {
            int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd >= 0) return Fd(fd);
            if (errno != EEXIST || attempt > 0) throw Error::from_errno();
            struct stat st;
            if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw Error::from_errno();
            if (S_ISDIR(st.st_mode)) throw Error::os(EISDIR);
            if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) throw Error::from_errno();
        }
    }

    fs::path target(const std::vector<std::string>& parts) const {
        fs::path p = dest_;
        for (const std::string& part : parts) p /= part;
        return p;
    }

private:
    fs::path dest_;
    Fd dest_fd_;
    std::string cached_key_;
    Fd cached_fd_;
};

void write_all(int fd, const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error::from_errno();
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
}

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

// The archive reader turns each entry name into the character set of the
// calling thread's locale and loses a name that it cannot convert (a UTF-8
// name in the C locale). While a package is read, this thread uses a UTF-8
// locale of its own, whatever the process's locale is; names that carry no
// character set of their own come through as their bytes.
locale_t utf8_name_locale() {
    static const locale_t locale = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
        }
        return static_cast<locale_t>(nullptr);
    }();
    return locale;
}

class Utf8NameLocale {
public:
    Utf8NameLocale() {
        if (locale_t l = utf8_name_locale()) previous_ = ::uselocale(l);
    }
    ~Utf8NameLocale() {
        if (previous_ != nullptr) ::uselocale(previous_);
    }
    Utf8NameLocale(const Utf8NameLocale&) = delete;
    Utf8NameLocale& operator=(const Utf8NameLocale&) = delete;

private:
    locale_t previous_ = nullptr;
};

constexpr const char* UNREADABLE_NAME = "An entry name in the package cannot be read";

// The entry's name as UTF-8 text (entry_name_text). A name that the reader
// could not read (`header_status` is its warning about the name, or no name
// came back) fails the unpacking: an entry is never skipped for its name's
// encoding.
std::string entry_name(archive* a, archive_entry* entry, int header_status) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) throw Error(UNREADABLE_NAME);
    if (header_status == ARCHIVE_WARN) {
        const char* warning = archive_error_string(a);
        if (warning != nullptr && std::strncmp(warning, "Pathname", 8) == 0) throw Error(UNREADABLE_NAME);
    }
    return entry_name_text(raw);
}

// Copies the current entry's data into `fd`; the file ends at `size` when
// that is beyond the last data (a sparse entry's trailing hole). Reader
// failures are thrown as the reader's error, write failures as the system's
// error.
void copy_entry_data(archive* a, int fd, la_int64_t size = 0) {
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
            if (::lseek(fd, offset, SEEK_SET) < 0) throw Error::from_errno();
            written = offset;
        }
        write_all(fd, block, block_size);
        written += static_cast<la_int64_t>(block_size);
    }
    const la_int64_t end = std::max(written, size);
    struct stat st;
    if (::fstat(fd, &st) != 0) throw Error::from_errno();
    if (st.st_size < end && ::ftruncate(fd, end) != 0) throw Error::from_errno();
}

// A zip file without entries: nothing but its end record (and the record's
// comment), stating no entries and an empty central directory.
bool is_empty_zip(int fd) {
    constexpr std::size_t kEndRecord = 22;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kEndRecord) ||
        st.st_size > static_cast<off_t>(kEndRecord + 0xFFFF))
        return false;
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return false;
    const auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16; };
    if (bytes.compare(0, 4, "PK\x05\x06") != 0) return false;
    return u16(4) == 0 && u16(6) == 0 && u16(8) == 0 && u16(10) == 0 && u32(12) == 0 && u32(16) == 0 &&
           kEndRecord + u16(20) == bytes.size();
}

int open_archive_file(const fs::path& archive_path) {
    int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error::from_errno();
    return fd;
}

}  // namespace

void extract_zip(const fs::path& archive_path, const fs::path& dest) {
    Fd file(open_archive_file(archive_path));
    const Utf8NameLocale name_locale;
    ArchiveReader reader;
    archive* a = reader.a;
    if (a == nullptr) throw Error("The archive reader could not be created");
    archive_read_support_format_zip_seekable(a);
    if (archive_read_open_fd(a, file.fd, 64 * 1024) != ARCHIVE_OK) {
        // The reader does not recognise a zip without entries; it unpacks
        // to nothing.
        if (is_empty_zip(file.fd)) return;
        throw Error("The downloaded package is not a valid zip archive", reader_error(a));
    }

    ConfinedWriter writer(dest);
    for (bool first = true;; first = false) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            if (first) throw Error("The downloaded package is not a valid zip archive", reader_error(a));
            throw reader_error(a);
        }
        const std::string name = entry_name(a, entry, r);
        auto parts = zip_entry_parts(name);
        if (!parts || is_macos_metadata(*parts)) continue;
        bool is_folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
        if (is_folder) {
            writer.folder(*parts, parts->size());
            continue;
        }
        if (parts->empty()) continue;  // a file name that is only "." parts
        writer.folder(*parts, parts->size() - 1);
        Fd out;
        try {
            out = writer.create_file(*parts);
        } catch (const Error& e) {
            throw Error(context_text::write_failed(writer.target(*parts)), e);
        }
        if (archive_entry_filetype(entry) == AE_IFLNK && archive_entry_size(entry) <= 0) {
            // A link entry becomes a plain file holding the link's text.
            const char* link = archive_entry_symlink(entry);
            if (link == nullptr) throw reader_error(a);
            write_all(out.fd, link, std::strlen(link));
            archive_read_data_skip(a);
        } else {
            copy_entry_data(a, out.fd);
        }
        if (::close(out.fd) != 0) {
            out.fd = -1;
            throw Error::from_errno();
        }
        out.fd = -1;
    }
}

void extract_tar_gz(const fs::path& archive_path, const fs::path& dest) {
    Fd file(open_archive_file(archive_path));
    const Utf8NameLocale name_locale;
    ArchiveReader reader;
    archive* a = reader.a;
    if (a == nullptr) throw Error("The archive reader could not be created");
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_fd(a, file.fd, 32 * 1024) != ARCHIVE_OK) throw reader_error(a);
    if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP)
        throw Error("The package is not gzip-compressed data");

    ConfinedWriter writer(dest);
    writer.open_dest();
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) throw reader_error(a);

        auto parts = tar_entry_parts(entry_name(a, entry, r));
        if (!parts) continue;
        // Links of either kind and special files are never created.
        if (archive_entry_hardlink(entry) != nullptr) continue;
        mode_t type = archive_entry_filetype(entry);
        try {
            if (type == AE_IFDIR) {
                writer.folder(*parts, parts->size());
                continue;
            }
            if (type != AE_IFREG) continue;
            Fd out = writer.create_file(*parts);
            // A sparse entry ends with the size its header records.
            copy_entry_data(a, out.fd, archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0);
            if (archive_entry_mtime_is_set(entry)) {
                timespec times[2];
                times[0].tv_sec = times[1].tv_sec = archive_entry_mtime(entry);
                times[0].tv_nsec = times[1].tv_nsec = archive_entry_mtime_nsec(entry);
                if (::futimens(out.fd, times) != 0) throw Error::from_errno();
            }
            if ((archive_entry_mode(entry) & 0200) == 0) {
                struct stat st;
                if (::fstat(out.fd, &st) != 0) throw Error::from_errno();
                if (::fchmod(out.fd, st.st_mode & 07555) != 0) throw Error::from_errno();
            }
            int fd = out.fd;
            out.fd = -1;
            if (::close(fd) != 0) throw Error::from_errno();
        } catch (const Error& e) {
            throw Error("Failed to extract the downloaded package", e);
        }
    }
}

}  // namespace qsp
