// Files and folders through POSIX calls. Folders are walked through
// descriptors opened relative to their parent without following links.
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace qsp::files {

namespace fs = std::filesystem;

namespace {

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f = -1) : fd(f) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd(other.release()) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

void write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error::from_errno();
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

struct stat stat_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw Error::from_errno();
    return st;
}

void seek_to(int fd, std::uint64_t offset) {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) throw Error::from_errno();
}

}  // namespace

// ---- reading -----------------------------------------------------------------

Reader Reader::open(const fs::path& path, ReadOptions options) {
    Descriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (options.regular_only ? O_NONBLOCK : 0)));
    if (in.fd < 0) throw Error::from_errno();
    if (options.regular_only) {
        struct stat st {};
        int err = 0;
        if (::fstat(in.fd, &st) != 0)
            err = errno;
        else if (S_ISDIR(st.st_mode))
            err = EISDIR;
        else if (!S_ISREG(st.st_mode))
            err = EINVAL;
        if (err != 0) throw Error::os(err);
        const int flags = ::fcntl(in.fd, F_GETFL);
        if (flags >= 0) (void)::fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    if (options.sequential) (void)::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return Reader(in.release());
}

std::size_t Reader::read(void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_of(handle_.get()), buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw Error::from_errno();
    }
}

std::uint64_t Reader::size() { return static_cast<std::uint64_t>(stat_of(fd_of(handle_.get())).st_size); }

std::uint64_t Reader::position() {
    const off_t at = ::lseek(fd_of(handle_.get()), 0, SEEK_CUR);
    if (at < 0) throw Error::from_errno();
    return static_cast<std::uint64_t>(at);
}

void Reader::seek(std::uint64_t offset) { seek_to(fd_of(handle_.get()), offset); }

// ---- mapping -----------------------------------------------------------------

static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t), "a view spans a file of any size");

MappedFile MappedFile::open(const fs::path& path, ReadOptions options) {
    Reader in = Reader::open(path, options);
    const std::uint64_t size = in.size();
    if (size == 0) return MappedFile();
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_of(in.handle_.get()), 0);
    if (data == MAP_FAILED) throw Error::from_errno();
    if (options.sequential) (void)::madvise(data, size, MADV_SEQUENTIAL);
    return MappedFile(data, size);
}

void MappedFile::unmap() noexcept {
    if (data_ != nullptr) ::munmap(const_cast<void*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
}

// ---- writing -----------------------------------------------------------------

Writer Writer::create_new(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw Error::from_errno();
    return Writer(fd);
}

Writer Writer::create_or_truncate(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw Error::from_errno();
    return Writer(fd);
}

void Writer::write(const void* data, std::size_t size) { write_all(fd_of(handle_.get()), data, size); }

void Writer::seek(std::uint64_t offset) { seek_to(fd_of(handle_.get()), offset); }

std::uint64_t Writer::size() { return static_cast<std::uint64_t>(stat_of(fd_of(handle_.get())).st_size); }

void Writer::set_size(std::uint64_t size) {
    if (::ftruncate(fd_of(handle_.get()), static_cast<off_t>(size)) != 0) throw Error::from_errno();
}

void Writer::set_times(std::int64_t seconds, std::int64_t nanoseconds) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(nanoseconds);
    if (::futimens(fd_of(handle_.get()), times) != 0) throw Error::from_errno();
}

void Writer::make_read_only() {
    const struct stat st = stat_of(fd_of(handle_.get()));
    if (::fchmod(fd_of(handle_.get()), st.st_mode & 07555) != 0) throw Error::from_errno();
}

void Writer::flush_to_disk() {
    if (::fsync(fd_of(handle_.get())) != 0) throw Error::from_errno();
}

void Writer::close() {
    const int fd = fd_of(handle_.release());
    if (fd >= 0 && ::close(fd) != 0) throw Error::from_errno();
}

void replace_file(const fs::path& path, std::string_view bytes, Flush flush) {
    const std::string id = std::to_string(::getpid());
    fs::path temp;
    Descriptor out;
    for (int attempt = 0; out.fd < 0; ++attempt) {
        temp = detail::replacement_temp_path(path, id);
        out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out.fd < 0 && (errno != EEXIST || attempt >= 100)) throw Error::from_errno();
    }
    try {
        // Keep the permissions of the file being replaced.
        struct stat old {};
        if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(out.fd, old.st_mode & 07777);
        write_all(out.fd, bytes.data(), bytes.size());
        if (flush == Flush::Disk && ::fsync(out.fd) != 0) throw Error::from_errno();
        if (::close(out.release()) != 0) throw Error::from_errno();
        if (::rename(temp.c_str(), path.c_str()) != 0) throw Error::from_errno();
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // Make the rename itself durable; a failure here leaves a complete file.
    if (flush != Flush::Disk) return;
    const fs::path folder = temp.parent_path();
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
}

// ---- folders -----------------------------------------------------------------

void create_folders(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw Error::os(ec.value());
}

bool create_private_folder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno == EEXIST) return false;
    throw Error::from_errno();
}

namespace {

// Which mount an open file lies on: the system's mount id where it gives one
// (a bind mount of a folder of the same file system has a device of its
// own only there), else the device; and whether the file is the root of a
// mount.
struct MountOf {
    std::uint64_t id = 0;
    bool by_mount_id = false;
    bool mount_root = false;
    bool known = false;
};

MountOf mount_of(int fd) {
    MountOf out;
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0) {
        out.known = true;
        out.by_mount_id = (stx.stx_mask & STATX_MNT_ID) != 0;
        out.id = out.by_mount_id ? stx.stx_mnt_id : ::makedev(stx.stx_dev_major, stx.stx_dev_minor);
        out.mount_root =
            (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        out.known = true;
        out.id = st.st_dev;
    }
    return out;
}

// Whether the folder open at `child` lies on the mount of the folder `parent`
// holds it in: a folder where another file system, or a bind mount, is
// mounted is not.
bool on_same_mount(const MountOf& parent, int child) {
    const MountOf mine = mount_of(child);
    return parent.known && mine.known && mine.by_mount_id == parent.by_mount_id && mine.id == parent.id &&
           !mine.mount_root;
}

// Empties the folder open at `dirfd` (which it closes), never following
// links and never entering another mount (what is mounted there stays, and
// so does its folder). `keep` names an entry of this folder that stays too.
// Returns 0 or the first errno.
int empty_dir_at(int dirfd, const char* keep = nullptr) {
    const MountOf mount = mount_of(dirfd);
    DIR* dir = ::fdopendir(dirfd);
    if (dir == nullptr) {
        int err = errno;
        ::close(dirfd);
        return err;
    }
    struct Child {
        std::string name;
        bool is_dir;
    };
    std::vector<Child> children;
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == ".." || (keep != nullptr && name == keep)) continue;
        bool is_dir = false;
        if (e->d_type == DT_DIR) {
            is_dir = true;
        } else if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
        }
        children.push_back({std::string(name), is_dir});
    }
    int first_error = 0;
    const auto note = [&first_error](int err) {
        if (err != 0 && first_error == 0) first_error = err;
    };
    // A folder: emptied when it lies on this folder's mount, then removed.
    const auto remove_folder = [&](const std::string& name, int sub) {
        if (!on_same_mount(mount, sub)) {
            ::close(sub);
            note(EXDEV);
            return;
        }
        note(empty_dir_at(sub));
        if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) note(errno);
    };
    for (const Child& c : children) {
        if (c.is_dir) {
            int sub = ::openat(dirfd, c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                // Replaced by something else meanwhile: remove it as an entry.
                if (::unlinkat(dirfd, c.name.c_str(), 0) != 0 && errno != ENOENT) note(errno);
                continue;
            }
            remove_folder(c.name, sub);
        } else if (::unlinkat(dirfd, c.name.c_str(), 0) != 0) {
            int err = errno;
            if (err == EISDIR) {
                int sub = ::openat(dirfd, c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) {
                    remove_folder(c.name, sub);
                    continue;
                }
                err = errno;
            }
            if (err != ENOENT) note(err);
        }
    }
    ::closedir(dir);
    return first_error;
}

// The folder that holds `path`, open.
int open_parent(const fs::path& path) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens the folder `path` (not a link) and empties it, all but its entry
// `keep`; a folder where something is mounted is not ours to empty. Gives
// the folder, still open; throws the first system error.
Descriptor empty_folder(const fs::path& path, const char* keep = nullptr) {
    Descriptor parent(open_parent(path));
    if (parent.fd < 0) throw Error::from_errno();
    Descriptor dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) throw Error::from_errno();
    if (!on_same_mount(mount_of(parent.fd), dir.fd)) throw Error::os(EXDEV);
    if (const int err = empty_dir_at(::dup(dir.fd), keep); err != 0) throw Error::os(err);
    return dir;
}

}  // namespace

void remove_tree(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw Error::from_errno();
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw Error::from_errno();
        return;
    }
    empty_folder(path);
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) throw Error::from_errno();
}

// ---- owner marks ---------------------------------------------------------------

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// One candidate of the sweep, opened without following links. Removes it
// when its owner's mark can be locked, which only succeeds once no process
// holds the lock any more. Every check is made on what was opened, and the
// names are checked to still lead there.
bool remove_if_owner_gone(int parent_fd, const MountOf& parent_mount, const char* name, const char* mark_name) {
    struct stat folder_st;
    if (::fstatat(parent_fd, name, &folder_st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(folder_st.st_mode) || folder_st.st_uid != ::geteuid()) return false;
    Descriptor dir(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) return false;
    struct stat opened_st;
    if (::fstat(dir.fd, &opened_st) != 0 || !same_file(opened_st, folder_st)) return false;
    // A mount at a candidate's name is not a folder that was made here.
    if (!on_same_mount(parent_mount, dir.fd)) return false;

    Descriptor mark(::openat(dir.fd, mark_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (mark.fd < 0) return false;  // not marked: not ours, or still being made
    struct stat mark_st;
    if (::fstat(mark.fd, &mark_st) != 0 || !S_ISREG(mark_st.st_mode) || mark_st.st_uid != ::geteuid()) return false;
    if (::flock(mark.fd, LOCK_EX | LOCK_NB) != 0) return false;  // the owner lives

    // Still the same mark in the same folder under the same name: nobody
    // removed and remade them between the looks above.
    struct stat again;
    if (::fstatat(dir.fd, mark_name, &again, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(again, mark_st)) return false;
    if (::fstatat(parent_fd, name, &again, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(again, folder_st)) return false;

    // Everything but the mark first: a folder that could only be emptied in
    // part keeps its mark, and the next sweep tries again.
    if (empty_dir_at(::dup(dir.fd), mark_name) != 0) return false;
    if (::unlinkat(dir.fd, mark_name, 0) != 0) return false;
    return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0;
}

}  // namespace

// The mark is locked under a passing name and only then given its own, so
// no sweep ever finds the mark of a live folder unlocked.
OwnerMark OwnerMark::create(const fs::path& folder, std::string_view mark_name) noexcept {
    OwnerMark out;
    try {
        const std::string name(mark_name);
        const std::string passing_name = name + ".new";
        Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.fd < 0) return out;
        Descriptor mark(
            ::openat(dir.fd, passing_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (mark.fd < 0) return out;
        if (::flock(mark.fd, LOCK_EX | LOCK_NB) != 0 ||
            ::renameat(dir.fd, passing_name.c_str(), dir.fd, name.c_str()) != 0) {
            ::unlinkat(dir.fd, passing_name.c_str(), 0);
            return out;
        }
        out.handle_ = OwnedHandle(mark.release());
        out.name_ = name;
    } catch (...) {}
    return out;
}

void OwnerMark::remove_folder(const fs::path& folder) noexcept {
    // Removed while still locked, the mark last: a folder that could only be
    // emptied in part keeps it, so that a sweep tries again once the lock
    // is let go of.
    try {
        if (!held()) {
            remove_tree(folder);
        } else {
            const Descriptor dir = empty_folder(folder, name_.c_str());
            if (::unlinkat(dir.fd, name_.c_str(), 0) == 0) ::rmdir(folder.c_str());
        }
    } catch (...) {}
    release();
}

std::size_t remove_abandoned_folders(const fs::path& parent, std::string_view mark_name,
                                     const std::function<bool(std::string_view name)>& is_candidate) noexcept {
    try {
        const std::string mark(mark_name);
        Descriptor parent_dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent_dir.fd < 0) return 0;
        std::vector<std::string> candidates;
        {
            Descriptor listed(::dup(parent_dir.fd));
            if (listed.fd < 0) return 0;
            DIR* listing = ::fdopendir(listed.fd);
            if (listing == nullptr) return 0;
            listed.release();  // closed with the listing
            while (dirent* e = ::readdir(listing)) {
                const std::string_view name = e->d_name;
                if (name != "." && name != ".." && is_candidate(name)) candidates.emplace_back(name);
            }
            ::closedir(listing);
        }
        const MountOf parent_mount = mount_of(parent_dir.fd);
        std::size_t removed = 0;
        for (const std::string& name : candidates)
            if (remove_if_owner_gone(parent_dir.fd, parent_mount, name.c_str(), mark.c_str())) ++removed;
        return removed;
    } catch (...) {
        return 0;
    }
}

}  // namespace qsp::files
