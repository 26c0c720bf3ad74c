/*
 * Creates, removes and sweeps the temporary folders of plugin actions. create_unique_dir draws
 * names from random_alnum until an exclusive private creation succeeds; TempDir owns such a folder
 * and removes it when it ends, an owned one holding its owner mark until then.
 * sweep_stale_temp_dirs hands files::remove_abandoned_folders a name filter built from
 * TempFolderKind::matches, and start_stale_temp_dir_sweep runs that sweep on the worker pool, at
 * most one per folder and kinds at a time.
 */
#include "installer/temp_dir.hpp"

#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/random.hpp"
#include "platform/worker_pool.hpp"

namespace qsp {
namespace fs = std::filesystem;

fs::path system_temp_dir() {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    // Falls back to "/tmp" whenever the system cannot name its temporary folder.
    if (ec) return fs::path("/tmp");
    // The folder itself, without a trailing separator (Windows names it with
    // one, which its C runtime cannot look up), so that its status reads and
    // it equals the parent of the paths made in it.
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

std::string random_alnum(std::size_t length) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The terminating NUL of the literal is not one of the letters.
    constexpr unsigned n = sizeof(alphabet) - 1;  // 62
    std::string out;
    out.reserve(length);
    while (out.size() < length) {
        unsigned char buf[32];
        fill_random(buf, sizeof buf);
        for (std::size_t i = 0; i < sizeof buf && out.size() < length; ++i) {
            // Rejection sampling keeps the letters evenly likely.
            if (buf[i] >= 248) continue;  // 248 = 4 * 62
            // Bytes 0 to 247 map onto each of the 62 letters exactly four times, e.g. 70 and 8
            // both give index 8.
            out.push_back(alphabet[buf[i] % n]);
        }
    }
    return out;
}

fs::path create_unique_dir(const fs::path& parent, std::string_view prefix, std::size_t random_len) {
    // A taken name, a link included, makes the creation report false and a new name is drawn;
    // after 101 failed tries the error is "file exists".
    for (int attempt = 0;; ++attempt) {
        fs::path candidate = parent / (std::string(prefix) + random_alnum(random_len));
        if (files::create_private_folder(candidate)) return candidate;
        if (attempt >= 100) throw Error::os(static_cast<int>(std::errc::file_exists));
    }
}

void remove_tree_nofollow(const fs::path& path) { files::remove_tree(path); }

void remove_tree_quietly(const fs::path& path) noexcept {
    try {
        remove_tree_nofollow(path);
    } catch (...) {}
}

bool TempFolderKind::matches(std::string_view name) const {
    // The length must match exactly, so a longer random part or extra suffix is not taken as this
    // kind.
    if (name.size() != prefix.size() + random_len || name.substr(0, prefix.size()) != prefix) return false;
    for (char c : name.substr(prefix.size())) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

std::size_t sweep_stale_temp_dirs(const fs::path& parent, const std::vector<TempFolderKind>& kinds) noexcept {
    try {
        // The name filter is only a first test; the owner mark and its lock decide what is
        // removed.
        return files::remove_abandoned_folders(parent, OWNER_MARK_NAME, [&](std::string_view name) {
            for (const TempFolderKind& kind : kinds)
                if (kind.matches(name)) return true;
            return false;
        });
    } catch (...) {
        return 0;
    }
}

void start_stale_temp_dir_sweep(const fs::path& parent, const std::vector<TempFolderKind>& kinds) noexcept {
    // The sweeps running now, by folder and kinds. Never destroyed: a sweep
    // may still run while the process exits.
    struct Running {
        std::mutex mutex;
        std::set<std::string> keys;
    };
    static Running* const running = new Running;
    try {
        // The key joins the folder with each kind's prefix and length, so a sweep of the same
        // folder with other kinds still runs.
        std::string key = parent.string();
        for (const TempFolderKind& kind : kinds)
            key += '\n' + std::string(kind.prefix) + std::to_string(kind.random_len);
        {
            std::lock_guard lock(running->mutex);
            // Insertion fails while an equal sweep is still running; that call then starts
            // nothing.
            if (!running->keys.insert(key).second) return;
        }
        try {
            // Captures copies of the folder and kinds, since the caller's may be gone before the
            // task runs; the key is dropped when the sweep ends.
            WorkerPool::global().spawn([parent, kinds, key] {
                sweep_stale_temp_dirs(parent, kinds);
                std::lock_guard lock(running->mutex);
                running->keys.erase(key);
            });
        } catch (...) {
            // A task that could not be spawned must not block later sweeps of the same key.
            std::lock_guard lock(running->mutex);
            running->keys.erase(key);
        }
    } catch (...) {}
}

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
    dir.owner_ = files::OwnerMark::create(dir.path(), OWNER_MARK_NAME);
    return dir;
}

// The moved-from object keeps no path, so its destructor removes nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)), owner_(std::move(other.owner_)) {
    other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        // Any folder this object held is removed before it takes over the other's.
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
        owner_ = std::move(other.owner_);
    }
    return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
    // Removed while still marked, so no sweep takes part in the removal.
    if (!path_.empty())
        owner_.remove_folder(path_);
    else
        owner_.release();
    // Once called, the object holds nothing, so a second call or the destructor does nothing more.
    path_.clear();
}

fs::path TempDir::release() noexcept {
    fs::path p = std::move(path_);
    path_.clear();
    // Unlocking the mark lets a later sweep treat the folder as left behind.
    owner_.release();
    return p;
}

}  // namespace qsp
