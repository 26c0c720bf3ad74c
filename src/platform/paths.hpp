// Paths: the Windows path rules as pure text functions (usable and testable
// on any system), the native rules used for real file access, and the
// display form of a path used in every message.
//
// Every place that joins, splits or inspects a path goes through here, so
// the Windows build joins with "\" and the Linux build with "/" without any
// caller knowing which.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unicode.hpp"  // utf8_is_valid, utf8_lossy and the other UTF-8 helpers

namespace qsp {

// ---- Windows path rules (pure text) ----------------------------------------
//
// Both "\" and "/" are separators, except inside the prefix of a verbatim
// path ("\\?\"), which is only recognised with backslashes.
namespace winpath {

enum class PrefixKind {
    None,
    Disk,          // C:
    Unc,           // \\server\share
    Verbatim,      // \\?\name
    VerbatimUnc,   // \\?\UNC\server\share
    VerbatimDisk,  // \\?\C:
    DeviceNs,      // \\.\device
};

struct Prefix {
    PrefixKind kind = PrefixKind::None;
    std::size_t length = 0;  // bytes of the text taken by the prefix
};

bool is_separator(char c);

// The prefix at the start of the path (drive, UNC, verbatim or device).
Prefix parse_prefix(std::string_view path);

// A separator directly after the prefix, or a prefix that implies a root
// (UNC, verbatim, device).
bool has_root(std::string_view path);

// A drive path with a separator after the drive (C:\x, C:/x), a UNC path,
// or a verbatim or device path. C:x and \x are relative.
bool is_absolute(std::string_view path);

// Joins one more component to base:
// - a component that is absolute or has a prefix of its own (D:x) replaces
//   base entirely;
// - a component that starts with a separator keeps only base's prefix;
// - otherwise "\" goes between them unless base is empty, already ends in
//   "/" or "\", or is a bare drive (C:).
// Nothing is normalised; separators already present stay as they are.
std::string join(std::string_view base, std::string_view component);

// The path without its last component (trailing separators and "." parts
// form no component). Nothing for an empty path, a bare prefix (C:,
// \\server\share) or a root (C:\, \). A single relative name gives "".
std::optional<std::string> parent(std::string_view path);

// The last component, if the path ends in a normal one (not a root, a
// prefix, "." or "..").
std::optional<std::string> file_name(std::string_view path);

}  // namespace winpath

// ---- native paths ------------------------------------------------------------

// The path rules of a system: Windows (winpath above) or POSIX ("/" only).
enum class PathRules { Windows, Posix };

// The rules of the system the program runs on.
PathRules native_path_rules();

// A path from UTF-8 text (on Windows converted to UTF-16, ill-formed
// sequences becoming U+FFFD; on Linux the bytes).
std::filesystem::path path_from_utf8(std::string_view text);

// base joined with one more component by the rules of the system the
// program runs on ("\" rules on Windows, "/" on Linux). A component may be a
// relative path of several parts written with "/".
std::filesystem::path native_join(const std::filesystem::path& base, std::string_view component);

// The display form of a path: its text with invalid sequences (bytes that
// are not UTF-8 on Linux, unpaired surrogates on Windows) shown as U+FFFD.
// Separators are left as they are.
std::string path_display(const std::filesystem::path& path);

}  // namespace qsp
