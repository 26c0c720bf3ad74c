// Files and folders through the system's own calls, one implementation per
// system (platform/linux/files.cpp, platform/windows/files.cpp): reading a
// file that others may change meanwhile, mapping a file read-only, writing
// new files, replacing a file's whole content in one step, private folders,
// removal that never follows a link, and the owner marks of temporary
// folders.
//
// Every failure is thrown as the system's Error ("<system message> (os error
// N)") unless a function says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/owned_handle.hpp"

namespace qsp::files {

// ---- reading -----------------------------------------------------------------

struct ReadOptions {
    // Only a regular file is read. The path is opened without blocking, so a
    // pipe or a device placed there neither hangs nor feeds the reader, and
    // is checked before anything is read: a folder fails with the system's
    // "is a directory" error (Windows: its "access denied"), anything else
    // that is not a regular file with its "invalid argument" error.
    bool regular_only = false;
    // The file is read once from start to end (a hint for the system's cache).
    bool sequential = false;
};

// A file open for reading. Others may read, write, rename and remove the
// file while it is open (on Windows it is opened sharing all three).
class Reader {
public:
    static Reader open(const std::filesystem::path& path, ReadOptions options = {});

    // Takes a file the platform layer opened for reading (a descriptor on
    // Linux, a handle on Windows).
    explicit Reader(std::intptr_t handle) noexcept : handle_(handle) {}

    Reader() = default;

    bool is_open() const noexcept { return handle_.valid(); }

    // Up to `size` bytes from the read position; 0 at the end of the file.
    std::size_t read(void* buffer, std::size_t size);
    // The file's size in bytes now.
    std::uint64_t size();
    // The read position, counted from the start of the file.
    std::uint64_t position();
    void seek(std::uint64_t offset);

    void close() noexcept { handle_.reset(); }

private:
    friend class MappedFile;  // maps the file the reader has open
    OwnedHandle handle_;      // closed with the reader
};

// The file's whole content; reading stops once more than `max_bytes` are in
// (a caller with a size limit sees the excess without reading a huge file).
std::string read_all(const std::filesystem::path& path, ReadOptions options = {},
                     std::size_t max_bytes = static_cast<std::size_t>(-1));

// ---- mapping -----------------------------------------------------------------

// A file's whole content mapped read-only into this process (Linux: mmap;
// Windows: a read-only file mapping and a view of it), for a reader that
// needs every byte at once without a copy on the heap. The pages are read
// from the file as they are first touched and belong to the system's file
// cache, which can take them back whenever memory runs short. The view
// shows the file as it is while it lives: nobody may cut the file short
// meanwhile (on Linux, touching a page past the file's new end ends the
// program with SIGBUS; Windows refuses to cut a mapped file).
class MappedFile {
public:
    // Maps the file at `path`, opened as Reader::open opens it with the same
    // options (`sequential` also tells the system that the view is read once
    // from start to end). The file is open only during the call; from then
    // on the view alone holds it. An empty file gives an empty view and maps
    // nothing.
    static MappedFile open(const std::filesystem::path& path, ReadOptions options = {});

    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    MappedFile& operator=(MappedFile&& other) noexcept {
        if (this != &other) {
            unmap();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() { unmap(); }

    // The file's bytes, valid while this lives.
    std::string_view bytes() const noexcept { return {static_cast<const char*>(data_), size_}; }

private:
    MappedFile(const void* data, std::size_t size) noexcept : data_(data), size_(size) {}
    // Unmaps the view, if any (each system's own call).
    void unmap() noexcept;

    const void* data_ = nullptr;
    std::size_t size_ = 0;
};

// ---- writing -----------------------------------------------------------------

// A file open for writing.
class Writer {
public:
    // A new file under a name that nothing has yet: an existing file, folder
    // or link of that name fails the call (a link is never followed).
    // Private to the user (POSIX mode 0600).
    static Writer create_new(const std::filesystem::path& path);
    // The file created, or emptied when it exists (a link is followed), with
    // the system's usual permissions.
    static Writer create_or_truncate(const std::filesystem::path& path);

    // Takes a file the platform layer opened for writing (a descriptor on
    // Linux, a handle on Windows).
    explicit Writer(std::intptr_t handle) noexcept : handle_(handle) {}

    Writer() = default;

    bool is_open() const noexcept { return handle_.valid(); }

    // Writes all the bytes at the write position.
    void write(const void* data, std::size_t size);
    void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
    // Moves the write position to `offset` from the start; bytes skipped
    // over that are never written read as zeros.
    void seek(std::uint64_t offset);
    // The file's size in bytes now.
    std::uint64_t size();
    // Cuts the file to `size` bytes or extends it with zeros.
    void set_size(std::uint64_t size);
    // Sets the file's modification and access times to one moment, given
    // in seconds and nanoseconds since 1970-01-01 00:00 UTC.
    void set_times(std::int64_t seconds, std::int64_t nanoseconds);
    // Takes away the permission to write the file (POSIX: every write bit
    // of its mode; Windows: the read-only attribute).
    void make_read_only();
    // Writes the file's data through to the disk.
    void flush_to_disk();
    // Closes the file; a failed close (data that may be lost) is thrown.
    void close();

private:
    // Closed quietly with the writer; call close() to learn of a failed close.
    OwnedHandle handle_;
};

// Writes `bytes` as a new file (Writer::create_new): never through an
// existing name or link.
void write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Whether replace_file writes the new bytes through to the disk.
enum class Flush : std::uint8_t {
    // Before the file takes its new content (and, on Linux, its folder after
    // it): after a power cut the file holds the old or the new bytes.
    Disk,
    // Left to the system, which writes them out in its own time: other
    // programs, and this one after a crash, still see the old or the new
    // bytes, but a power cut may leave the file empty or cut short. For
    // files that may be lost, such as a cache.
    Later,
};

// Replaces the file's whole content so that readers see either the old or
// the new bytes, never a part: the bytes go to a new temporary file
// ".<name>.tmp-<process>-<n>" in the same folder, are written through to the
// disk (unless `flush` is Later), and the temporary file then takes the
// file's name in one step. Linux keeps the permissions of the file replaced
// and flushes the folder too; Windows retries the replacement for a moment
// while another program holds the old file open. On failure the temporary
// file is removed and the file is left as it was. A link at `path` is itself
// replaced: resolve it first to write where it points.
void replace_file(const std::filesystem::path& path, std::string_view bytes, Flush flush = Flush::Disk);

// ---- folders -----------------------------------------------------------------

// Creates the folder `path` (its parent must exist), private to the user:
// POSIX mode 0700; on Windows it takes its parent's access rules (a user's
// temporary-files folder is that user's alone, and administrators reach it
// to run the elevated work). Gives false when anything (a link included)
// already has the name.
bool create_private_folder(const std::filesystem::path& path);

// Creates the folder `path` and every missing folder above it; an existing
// folder is fine. Throws the system error of the folder that could not be
// made (on Windows, a file in the way fails with "already exists").
void create_folders(const std::filesystem::path& path);

// Removes `path` and everything below it. Links (and Windows junctions) are
// removed as links, never entered; a link given as `path` is removed itself.
// Another mount is never entered either: on Linux another file system or a
// bind mount stays, with the folders holding it, and the removal fails; on
// Windows a volume mount point is a reparse point, taken as a link. A
// missing path is not an error. Throws the first system error; what could
// not be removed stays.
void remove_tree(const std::filesystem::path& path);

// ---- owner marks ---------------------------------------------------------------
//
// An owned folder carries a mark: a file inside it whose lock its owner
// holds from the folder's creation until its removal. The system lets go of
// the lock with the process, however it ends, so what a killed process left
// behind can be told from what a running one still uses. (Linux: an flock
// on the mark; Windows: the mark held open without sharing it for writing
// or removal.)

class OwnerMark {
public:
    // Marks `folder` with the file `mark_name` and takes its lock. Gives a
    // mark that is not held when the folder cannot be marked (a file system
    // without locks): the folder then stays unmarked, and no sweep ever
    // takes it. No sweep ever finds the mark of a live folder unlocked.
    static OwnerMark create(const std::filesystem::path& folder, std::string_view mark_name) noexcept;

    OwnerMark() = default;

    bool held() const noexcept { return handle_.valid(); }

    // The mark's open file (a descriptor on Linux, a handle on Windows), -1
    // when not held: the platform layer hands the lock on to a child process
    // that works in the folder (launch_update_installer).
    std::intptr_t native_handle() const noexcept { return handle_.get(); }

    // Removes `folder` (the one this marks, or any folder when the mark is
    // not held) with everything in it, best effort, and lets go of the
    // lock. The lock is kept through the removal, so no sweep takes part in
    // it, and the mark goes last: a folder that could be removed only in
    // part stays marked, for a sweep to take once its owner has gone.
    void remove_folder(const std::filesystem::path& folder) noexcept;

    // Lets go of the lock; the mark stays. From then on the folder counts
    // as left behind.
    void release() noexcept { handle_.reset(); }

private:
    OwnedHandle handle_;  // the mark, let go of with the OwnerMark
    std::string name_;    // its name in the folder
};

// Removes the folders directly under `parent` whose names `is_candidate`
// accepts and whose owner has gone: each must be a real folder (not a link)
// of this user, holding the mark `mark_name` (a regular file, not a link)
// whose lock is free. Folders whose owner lives (in this process or
// another), unmarked folders and anything else are left alone; no link is
// followed, inside or out, and no other mount entered (remove_tree). The
// mark goes last: a folder removed only in part stays marked and is tried
// again by the next sweep. Best effort: failures are ignored. Gives the
// number of folders removed whole.
std::size_t remove_abandoned_folders(const std::filesystem::path& parent, std::string_view mark_name,
                                     const std::function<bool(std::string_view name)>& is_candidate) noexcept;

// ---- shared by both systems ----------------------------------------------------

namespace detail {
// The temporary file of replace_file: ".<name>.tmp-<process>-<n>" in the
// file's folder, n counting up within the process.
std::filesystem::path replacement_temp_path(const std::filesystem::path& file, std::string_view process_id);
}  // namespace detail

}  // namespace qsp::files
