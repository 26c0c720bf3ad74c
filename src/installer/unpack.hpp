// Unpacking of zip and gzip-compressed tar packages into a staging folder.
// The archive reader only reads; every write is our own and stays inside the
// destination folder: no link, device, pipe or socket is ever created, and no
// link met on the way is followed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qsp {

// The parts of a zip entry name as a safe relative path, or none when the
// name must be skipped: it holds a NUL or a ":" (drive prefixes included), it
// begins at a root ("/" or "\"), or a ".." climbs above the start. Parts are
// split on both "/" and "\"; "." and empty parts are dropped and ".." removes
// the part before it. The result may be empty (the start folder itself).
std::optional<std::vector<std::string>> zip_entry_parts(std::string_view name);

// The parts of a tar entry path inside the destination, or none when the
// entry must be skipped: a ".." part anywhere, a NUL or a ":" in the path,
// or no part left. Root, empty and "." parts are dropped, so "/abs/x" gives
// abs/x. Parts are split on both "/" and "\".
std::optional<std::vector<std::string>> tar_entry_parts(std::string_view name);

// True when a part is "__MACOSX" or begins with "._" (case-sensitive).
bool is_macos_metadata(const std::vector<std::string>& parts);

// An entry name's bytes as UTF-8 text: unchanged when they are UTF-8,
// otherwise each byte read as code page 437 (the zip format's default, used
// without the format's UTF-8 flag by Windows' own zip folders).
std::string entry_name_text(std::string_view raw);

// Entry names of both kinds are read by our own code from the archive's
// bytes (zip_directory.hpp, tar_headers.hpp), the same on every system and
// in every locale, and written byte for byte: no character is composed,
// decomposed or replaced, so names that differ only in their Unicode normal
// form are different files. A name that states UTF-8 (the zip UTF-8 flag, an
// Info-ZIP Unicode path, a pax record) must be UTF-8; any other goes through
// entry_name_text. A name that cannot be read fails the unpacking with "An
// entry name in the package cannot be read", never skipping the entry.

// Unpacks a zip archive into `dest`, entries in central-directory order. The
// destination comes into being with the first entry written, so a zip
// without entries (or with only skipped ones) leaves it absent. An entry is
// a folder when its name ends in "/" or "\" or its attributes say so; an
// entry that the archive marks as a link is written as a file holding its
// data (the link's text). Errors: the system's error when the archive cannot
// be opened; "The downloaded package is not a valid zip archive" over the
// reason when its central directory cannot be read or two entries share
// bytes; a reader or system error alone for an entry that cannot be read (an
// encrypted one, a failed CRC-32 test) or a folder that cannot be made;
// "Failed to write {}" over the system's error for a file.
void extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest);

// Unpacks a gzip-compressed tar archive into `dest` as a stream. No link,
// device, pipe or socket is made, and no link entry is left out: a symbolic
// link is written as a file holding the link's text (as zip link entries
// are); a hard link as a copy of the file it names, found by that name as
// an entry path would be (root parts dropped) among the files unpacked
// before it. Devices, pipes and sockets are skipped. Every file ends with
// the size its header records (the holes of a sparse entry read as zeros).
// Errors: the system's or reader's error alone for the archive, the
// destination and entry headers (a file that is not gzip data fails here);
// "Failed to extract the downloaded package" over the cause for an entry
// that cannot be written, and over "The hard link {} in the package points
// to {}, which is not a file unpacked before it" or "The hard link {} in the
// package would copy more data than the package's files hold" (the copies
// of hard links may write what the package's files hold and 1 MiB more, so
// that many links to one large file cannot multiply what is written).
void extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace qsp
