// Per-action temporary folders: created exclusively under a random name and
// removed without ever following a link inside them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qsp {

// The system's temporary-files folder (TMPDIR, else /tmp).
std::filesystem::path system_temp_dir();

// `length` random ASCII letters and digits from the system's random source.
std::string random_alnum(std::size_t length);

// Creates a new folder `parent`/`prefix` + `random_len` random letters and
// digits. The creation is exclusive: a name that already exists (whatever it
// is, a link included) is never reused; a fresh name is drawn instead. The
// folder is private to the user (mode 0700). Throws the system's error.
std::filesystem::path create_unique_dir(const std::filesystem::path& parent,
                                        std::string_view prefix, std::size_t random_len = 6);

// Removes `path` and everything below it. Links are removed as links, never
// entered; a link given as `path` is removed itself. A missing path is not an
// error. Throws the first system error; what could not be removed stays.
void remove_tree_nofollow(const std::filesystem::path& path);

// The same, best effort: failures are ignored.
void remove_tree_quietly(const std::filesystem::path& path) noexcept;

// A temporary folder owned by one action; removed (quietly) when the object
// ends unless release() was called.
class TempDir {
public:
    // A new folder under system_temp_dir(). Throws the system's error.
    static TempDir create(std::string_view prefix, std::size_t random_len = 6);
    // A new folder under `parent`.
    static TempDir create_in(const std::filesystem::path& parent, std::string_view prefix,
                             std::size_t random_len = 6);

    TempDir() = default;
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const noexcept { return path_; }
    // Removes the folder now (quietly) and forgets it.
    void remove() noexcept;
    // Forgets the folder without removing it.
    std::filesystem::path release() noexcept;

private:
    std::filesystem::path path_;
};

}  // namespace qsp
