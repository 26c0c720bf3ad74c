// Per-action temporary folders: created exclusively under a random name and
// removed without ever following a link inside them. An owned folder also
// carries its owner's mark, so that what a killed process left behind can be
// told from what a running one still uses.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace qsp {

// The system's temporary-files folder (TMPDIR, else /tmp).
std::filesystem::path system_temp_dir();

// `length` random ASCII letters and digits from the system's random source.
std::string random_alnum(std::size_t length);

// Creates a new folder `parent`/`prefix` + `random_len` random letters and
// digits. The creation is exclusive: a name that already exists (whatever it
// is, a link included) is never reused; a fresh name is drawn instead. The
// folder is private to the user (mode 0700). Throws the system's error.
std::filesystem::path create_unique_dir(const std::filesystem::path& parent, std::string_view prefix,
                                        std::size_t random_len = 6);

// Removes `path` and everything below it. Links are removed as links, never
// entered; a link given as `path` is removed itself. A missing path is not an
// error. Throws the first system error; what could not be removed stays.
void remove_tree_nofollow(const std::filesystem::path& path);

// The same, best effort: failures are ignored.
void remove_tree_quietly(const std::filesystem::path& path) noexcept;

// The name of the owner's mark inside an owned folder: a file whose lock
// the owner holds from the folder's creation to its removal. The lock goes
// with the process, however it ends (files::OwnerMark).
inline constexpr std::string_view OWNER_MARK_NAME = ".qsp-owner";

// The names of one kind of temporary folder: `prefix` followed by exactly
// `random_len` ASCII letters and digits (as create_unique_dir makes them).
struct TempFolderKind {
    std::string_view prefix;
    std::size_t random_len = 6;
    bool matches(std::string_view name) const;
};

// Removes the folders under `parent` that are of one of `kinds` and whose
// owner has gone: each must be a real folder (not a link) of this user,
// holding an owner mark (a regular file, not a link) whose lock is free.
// Folders whose owner lives (in this process or another), unmarked folders
// and anything else are left alone; no link is followed, inside or out, and
// no other mount is entered. A folder removed only in part keeps its mark,
// to be tried again by the next sweep. Best effort: failures are ignored.
// Gives the number of folders removed whole.
std::size_t sweep_stale_temp_dirs(const std::filesystem::path& parent,
                                  const std::vector<TempFolderKind>& kinds) noexcept;

// The same sweep on the worker pool, beside the caller, which never waits
// for it (thousands of left-behind folders take many seconds). While a sweep
// of the same folder and kinds still runs, no second one is started.
void start_stale_temp_dir_sweep(const std::filesystem::path& parent, const std::vector<TempFolderKind>& kinds) noexcept;

// A temporary folder owned by one action; removed (quietly) when the object
// ends unless release() was called.
class TempDir {
public:
    // A new folder under system_temp_dir(). Throws the system's error.
    static TempDir create(std::string_view prefix, std::size_t random_len = 6);
    // A new folder under `parent`.
    static TempDir create_in(const std::filesystem::path& parent, std::string_view prefix, std::size_t random_len = 6);
    // A new folder that carries the owner's mark (OWNER_MARK_NAME), locked
    // until the object removes the folder or forgets it (release()). On a
    // file system without locks the folder goes unmarked and is never swept.
    static TempDir create_owned(std::string_view prefix, std::size_t random_len = 6);
    static TempDir create_owned_in(const std::filesystem::path& parent, std::string_view prefix,
                                   std::size_t random_len = 6);

    TempDir() = default;
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const noexcept { return path_; }
    // The owner's mark of an owned folder (not held for any other).
    const files::OwnerMark& owner_mark() const noexcept { return owner_; }
    // Removes the folder now (quietly) and forgets it.
    void remove() noexcept;
    // Forgets the folder without removing it. An owned folder's mark is
    // unlocked: from then on the folder counts as left behind.
    std::filesystem::path release() noexcept;

private:
    std::filesystem::path path_;
    files::OwnerMark owner_;  // held while this object owns an owned folder
};

}  // namespace qsp
