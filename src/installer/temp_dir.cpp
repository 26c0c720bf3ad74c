#include "installer/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

#include "lib/error.hpp"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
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

TempDir TempDir::create(std::string_view prefix, std::size_t random_len) {
    return create_in(system_temp_dir(), prefix, random_len);
}

TempDir TempDir::create_in(const fs::path& parent, std::string_view prefix, std::size_t random_len) {
    return TempDir(create_unique_dir(parent, prefix, random_len));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(other.release()) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = other.release();
    }
    return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
    if (!path_.empty()) remove_tree_quietly(path_);
    path_.clear();
}

fs::path TempDir::release() noexcept {
    fs::path p = std::move(path_);
    path_.clear();
    return p;
}

}  // namespace qsp
