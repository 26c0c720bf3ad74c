// Writes below one destination folder and never outside it: every folder
// on the way is opened relative to its parent without following links, so
// nothing can be written outside the destination even when a link lies in
// the tree. The POSIX form is platform/linux/confined_writer.cpp (openat
// with O_NOFOLLOW); the Windows form, platform/windows/confined_writer.cpp,
// opens each folder relative to its parent's handle as the object found
// there, refuses any reparse point (symbolic link, junction, mount point),
// holds the folders it uses so that they cannot be moved meanwhile, and
// reaches paths of any length.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace qsp {

class ConfinedWriter {
public:
    explicit ConfinedWriter(std::filesystem::path dest);
    ~ConfinedWriter();
    ConfinedWriter(const ConfinedWriter&) = delete;
    ConfinedWriter& operator=(const ConfinedWriter&) = delete;

    const std::filesystem::path& dest() const { return dest_; }

    // Creates the destination with its parents when it is not open yet.
    // Throws the system's error.
    void open_dest();

    // The folder made of the first `count` parts, created (mode 0755) when
    // missing, with the destination. Each part must be one plain name (not
    // empty, ".", ".." or holding a "/"); any other fails with the system's
    // "invalid argument" error. On Windows a plain name also holds no "\",
    // ":" (a drive or a stream), control character or <>"|?*, ends in no dot
    // or space, and is no device name (CON, NUL.txt, COM1, ...): names that
    // Windows would read as another file; these are checked in the parts
    // that the call opens or creates, before anything is made. A link or junction on the way is
    // never entered: it fails with the system's error. Throws the system's
    // error.
    void folder(const std::vector<std::string>& parts, std::size_t count);

    // A new regular file at `parts` (at least one part; mode 0644), its
    // folders created as by folder(), replacing a file or link already
    // there (the link itself, never what it points to; a read-only file
    // too) but never a folder ("is a directory" error; Windows: "not
    // supported on a directory"). Throws the system's error.
    files::Writer create_file(const std::vector<std::string>& parts);

    // The regular file at `parts` (at least one part), opened for reading
    // the same way: every folder on the way is opened without following a
    // link, and nothing is created. A link, a folder or anything else that
    // is not a regular file fails with the system's error, as does a name
    // that create_file would refuse.
    files::Reader open_file(const std::vector<std::string>& parts);

    // The path that `parts` name below the destination (for messages).
    std::filesystem::path target(const std::vector<std::string>& parts) const {
        std::filesystem::path p = dest_;
        for (const std::string& part : parts) p /= path_from_utf8(part);
        return p;
    }

private:
    // The first `count` parts joined with "/": the key of an open folder.
    static std::string folder_key(const std::vector<std::string>& parts, std::size_t count);

    struct State;
    std::filesystem::path dest_;
    std::unique_ptr<State> state_;
};

}  // namespace qsp
