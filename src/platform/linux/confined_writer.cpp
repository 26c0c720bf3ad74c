/*
 * Writes files beneath one destination folder while opening every folder below it relative to its
 * parent with O_NOFOLLOW, so a link placed inside the tree is never followed. State holds the open
 * destination and the descriptor of the folder opened last; repeated entries in that same folder
 * reuse it instead of walking from the top again. create_file makes a new file, replacing any
 * entry of that name unless it is a folder, and open_file opens only existing regular files
 * without creating folders.
 */
#include "platform/confined_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/error.hpp"

namespace qsp {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

struct ConfinedWriter::State {
    Fd dest;
    // The folder opened last, kept for the entries that follow in it.
    std::string cached_key;
    Fd cached;

    void open_dest(const fs::path& path) {
        // Opened once; later calls reuse the descriptor.
        if (dest.fd >= 0) return;
        std::error_code ec;
        // Only the destination path itself is created through ordinary path lookup; everything
        // below it goes through openat.
        fs::create_directories(path, ec);
        if (ec) throw Error::os(ec.value());
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw Error::from_errno();
        dest = Fd(fd);
    }

    // The descriptor of the folder made of the first `count` parts, those
    // missing created when `create` holds.
    int folder(const fs::path& path, const std::vector<std::string>& parts, std::size_t count, bool create = true) {
        open_dest(path);
        // Each part must be one plain name; the callers' name rules ensure
        // it, this keeps the writer safe on its own.
        for (const std::string& part : parts)
            if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos)
                throw Error::os(EINVAL);
        if (count == 0) return dest.fd;
        std::string key = folder_key(parts, count);
        // A hit requires the key for these first count parts to equal the cached one.
        if (cached.fd >= 0 && key == cached_key) return cached.fd;
        // Walking on a duplicate means that replacing current as the walk descends never closes
        // dest.
        Fd current(::dup(dest.fd));
        if (current.fd < 0) throw Error::from_errno();
        for (std::size_t i = 0; i < count; ++i) {
            const char* name = parts[i].c_str();
            int next = ::openat(current.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 && errno == ENOENT && create) {
                // EEXIST is tolerated because the folder may appear between openat and mkdirat;
                // the reopen still uses O_NOFOLLOW, so a link put there fails instead of being
                // followed.
                if (::mkdirat(current.fd, name, 0755) != 0 && errno != EEXIST) throw Error::from_errno();
                next = ::openat(current.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (next < 0) throw Error::from_errno();
            current = Fd(next);
        }
        // The new folder replaces the previous cache entry, whose descriptor closes on this
        // assignment.
        cached_key = std::move(key);
        cached = std::move(current);
        return cached.fd;
    }
};

ConfinedWriter::ConfinedWriter(fs::path dest) : dest_(std::move(dest)), state_(std::make_unique<State>()) {}

ConfinedWriter::~ConfinedWriter() = default;

void ConfinedWriter::open_dest() { state_->open_dest(dest_); }

void ConfinedWriter::folder(const std::vector<std::string>& parts, std::size_t count) {
    state_->folder(dest_, parts, count);
}

files::Writer ConfinedWriter::create_file(const std::vector<std::string>& parts) {
    // The folder is made of every part but the last, which names the file.
    int dir = state_->folder(dest_, parts, parts.size() - 1);
    const char* name = parts.back().c_str();
    // The first attempt fails on an existing entry; a non-folder is then unlinked and the open
    // retried once, and a second failure throws.
    for (int attempt = 0;; ++attempt) {
        int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return files::Writer(fd);
        if (errno != EEXIST || attempt > 0) throw Error::from_errno();
        struct stat st;
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw Error::from_errno();
        if (S_ISDIR(st.st_mode)) throw Error::os(EISDIR);
        if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) throw Error::from_errno();
    }
}

files::Reader ConfinedWriter::open_file(const std::vector<std::string>& parts) {
    if (parts.empty()) throw Error::os(EINVAL);
    int dir = state_->folder(dest_, parts, parts.size() - 1, false);
    // Without blocking, so that a pipe placed there is never waited on.
    Fd file(::openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) throw Error::from_errno();
    struct stat st;
    if (::fstat(file.fd, &st) != 0) throw Error::from_errno();
    if (S_ISDIR(st.st_mode)) throw Error::os(EISDIR);
    if (!S_ISREG(st.st_mode)) throw Error::os(EINVAL);
    const int flags = ::fcntl(file.fd, F_GETFL);
    // Blocking is restored so that later reads behave normally.
    if (flags >= 0) (void)::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
    files::Reader reader(file.fd);
    // Ownership passes to the Reader; clearing fd keeps Fd from closing it.
    file.fd = -1;
    return reader;
}

}  // namespace qsp
