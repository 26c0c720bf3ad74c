#include "installer/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "base/error.hpp"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qsp {
namespace fs = std::filesystem;

fs::path system_temp_dir() {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    if (ec) return fs::path("/tmp");
    return p;
}

std::string random_alnum(std::size_t length) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned n = sizeof(alphabet) - 1;  // 62
    std::string out;
    out.reserve(length);
    while (out.size() < length) {
        unsigned char buf[32];
        std::size_t got = 0;
#ifndef _WIN32
        ssize_t r = getrandom(buf, sizeof buf, 0);
        if (r > 0) got = static_cast<std::size_t>(r);
#endif
        if (got == 0) {
            std::random_device rd;
            for (auto& b : buf) b = static_cast<unsigned char>(rd());
            got = sizeof buf;
        }
        for (std::size_t i = 0; i < got && out.size() < length; ++i) {
            // Rejection sampling keeps the letters evenly likely.
            if (buf[i] >= 248) continue;  // 248 = 4 * 62
            out.push_back(alphabet[buf[i] % n]);
        }
    }
    return out;
}

fs::path create_unique_dir(const fs::path& parent, std::string_view prefix, std::size_t random_len) {
    for (int attempt = 0;; ++attempt) {
        fs::path candidate = parent / (std::string(prefix) + random_alnum(random_len));
#ifndef _WIN32
        if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
        int err = errno;
        if (err != EEXIST || attempt >= 100) throw Error::os(err);
#else
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) return candidate;
        if (ec || attempt >= 100) throw Error(ec ? ec.message() : "Could not create a unique folder");
#endif
    }
}

#ifndef _WIN32
namespace {

// Empties the folder open at `dirfd` (which it closes), never following links.
// Returns 0 or the first errno.
int empty_dir_at(int dirfd) {
    DIR* dir = fdopendir(dirfd);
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
    while (dirent* e = readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = false;
        if (e->d_type == DT_DIR) {
            is_dir = true;
        } else if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
        }
        children.push_back({std::string(name), is_dir});
    }
    int first_error = 0;
    for (const Child& c : children) {
        if (c.is_dir) {
            int sub = openat(dirfd, c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                // Replaced by something else meanwhile: remove it as an entry.
                if (unlinkat(dirfd, c.name.c_str(), 0) != 0 && first_error == 0) first_error = errno;
                continue;
            }
            int err = empty_dir_at(sub);
            if (err != 0 && first_error == 0) first_error = err;
            if (unlinkat(dirfd, c.name.c_str(), AT_REMOVEDIR) != 0 && first_error == 0) first_error = errno;
        } else if (unlinkat(dirfd, c.name.c_str(), 0) != 0) {
            int err = errno;
            if (err == EISDIR) {
                int sub = openat(dirfd, c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) {
                    err = empty_dir_at(sub);
                    if (unlinkat(dirfd, c.name.c_str(), AT_REMOVEDIR) != 0 && err == 0) err = errno;
                } else {
                    err = errno;
                }
            }
            if (err != 0 && err != ENOENT && first_error == 0) first_error = err;
        }
    }
    closedir(dir);
    return first_error;
}

}  // namespace
#endif

void remove_tree_nofollow(const fs::path& path) {
#ifndef _WIN32
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw Error::from_errno();
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw Error::from_errno();
        return;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw Error::from_errno();
    int err = empty_dir_at(fd);
    if (err != 0) throw Error::os(err);
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) throw Error::from_errno();
#else
    std::error_code ec;
    fs::remove_all(path, ec);  // does not follow links
    if (ec) throw Error(ec.message());
#endif
}

void remove_tree_quietly(const fs::path& path) noexcept {
    try {
        remove_tree_nofollow(path);
    } catch (...) {
    }
}

bool TempFolderKind::matches(std::string_view name) const {
    if (name.size() != prefix.size() + random_len || name.substr(0, prefix.size()) != prefix) return false;
    for (char c : name.substr(prefix.size())) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

#ifndef _WIN32
namespace {

constexpr char kMarkName[] = ".qsp-owner";
constexpr char kNewMarkName[] = ".qsp-owner.new";
static_assert(std::string_view(kMarkName) == OWNER_MARK_NAME);

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f = -1) : fd(f) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Creates the owner's mark in the folder and locks it; gives the mark's
// descriptor, or -1 when the folder could not be marked (a file system
// without locks): it then stays unmarked, and no sweep ever takes it. The
// mark is locked under a passing name and only then given its own, so no
// sweep ever finds the mark of a live folder unlocked.
int lock_new_owner_mark(const fs::path& folder) noexcept {
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) return -1;
    Descriptor mark(::openat(dir.fd, kNewMarkName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (mark.fd < 0) return -1;
    if (::flock(mark.fd, LOCK_EX | LOCK_NB) != 0 ||
        ::renameat(dir.fd, kNewMarkName, dir.fd, kMarkName) != 0) {
        ::unlinkat(dir.fd, kNewMarkName, 0);
        return -1;
    }
    return mark.release();
}

// One candidate of the sweep, opened without following links. Removes it
// when its owner's mark can be locked, which only succeeds once no process
// holds the lock any more. Every check is made on what was opened, and the
// names are checked to still lead there.
bool remove_if_owner_gone(int parent_fd, const char* name) {
    struct stat folder_st;
    if (::fstatat(parent_fd, name, &folder_st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(folder_st.st_mode) || folder_st.st_uid != ::geteuid()) return false;
    Descriptor dir(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) return false;
    struct stat opened_st;
    if (::fstat(dir.fd, &opened_st) != 0 || !same_file(opened_st, folder_st)) return false;

    Descriptor mark(::openat(dir.fd, kMarkName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (mark.fd < 0) return false;  // not marked: not ours, or still being made
    struct stat mark_st;
    if (::fstat(mark.fd, &mark_st) != 0 || !S_ISREG(mark_st.st_mode) || mark_st.st_uid != ::geteuid()) return false;
    if (::flock(mark.fd, LOCK_EX | LOCK_NB) != 0) return false;  // the owner lives

    // Still the same mark in the same folder under the same name: nobody
    // removed and remade them between the looks above.
    struct stat again;
    if (::fstatat(dir.fd, kMarkName, &again, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(again, mark_st))
        return false;
    if (::fstatat(parent_fd, name, &again, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(again, folder_st)) return false;

    if (empty_dir_at(::dup(dir.fd)) != 0) return false;
    return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0;
}

}  // namespace

std::size_t sweep_stale_temp_dirs(const fs::path& parent, const std::vector<TempFolderKind>& kinds) noexcept {
    try {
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
                for (const TempFolderKind& kind : kinds) {
                    if (kind.matches(name)) {
                        candidates.emplace_back(name);
                        break;
                    }
                }
            }
            ::closedir(listing);
        }
        std::size_t removed = 0;
        for (const std::string& name : candidates)
            if (remove_if_owner_gone(parent_dir.fd, name.c_str())) ++removed;
        return removed;
    } catch (...) {
        return 0;
    }
}
#else
// The owner's mark has no Windows form yet: owned folders carry none there,
// and nothing is swept.
std::size_t sweep_stale_temp_dirs(const fs::path&, const std::vector<TempFolderKind>&) noexcept { return 0; }
#endif

TempDir TempDir::create(std::string_view prefix, std::size_t random_len) {
    return create_in(system_temp_dir(), prefix, random_len);
}

TempDir TempDir::create_in(const fs::path& parent, std::string_view prefix, std::size_t random_len) {
    return TempDir(create_unique_dir(parent, prefix, random_len));
}

TempDir TempDir::create_owned(std::string_view prefix, std::size_t random_len) {
    return create_owned_in(system_temp_dir(), prefix, random_len);
}

TempDir TempDir::create_owned_in(const fs::path& parent, std::string_view prefix, std::size_t random_len) {
    TempDir dir = create_in(parent, prefix, random_len);  // removed again if the mark fails
#ifndef _WIN32
    dir.owner_lock_ = lock_new_owner_mark(dir.path());
#endif
    return dir;
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::move(other.path_)), owner_lock_(std::exchange(other.owner_lock_, -1)) {
    other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
        owner_lock_ = std::exchange(other.owner_lock_, -1);
    }
    return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::unlock_owner() noexcept {
#ifndef _WIN32
    if (owner_lock_ >= 0) ::close(owner_lock_);
#endif
    owner_lock_ = -1;
}

void TempDir::remove() noexcept {
    // Removed while still locked, so no sweep takes part in the removal.
    if (!path_.empty()) remove_tree_quietly(path_);
    path_.clear();
    unlock_owner();
}

fs::path TempDir::release() noexcept {
    fs::path p = std::move(path_);
    path_.clear();
    unlock_owner();
    return p;
}

}  // namespace qsp
