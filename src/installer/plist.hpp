// Reading of a bundle's Info.plist: binary and XML property lists through
// libplist, the old text (OpenStep) form through a small reader of our own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qsp {

// What the installer needs of a property list: whether its root is a
// dictionary, and the root's members, with string values as text and every
// other value as none. Keys and texts are UTF-8 (bytes that are not become
// U+FFFD) and never hold a NUL.
struct PlistRoot {
    bool is_dict = false;
    std::map<std::string, std::optional<std::string>> members;

    // The text of a member when it is present and a string.
    std::optional<std::string> string_value(const std::string& key) const;
    bool has(const std::string& key) const { return members.count(key) != 0; }
};

// Largest property list that is read (a bigger file is refused, not loaded).
inline constexpr std::uintmax_t MAX_PLIST_BYTES = 16u * 1024 * 1024;

// Parses property-list bytes in the form they show: binary ("bplist00"),
// XML (after an optional UTF-8 byte-order mark), or the old text form.
// Throws the reader's error, among them "The property list holds a key or
// string with a NUL character" for such a member of the root. Messages
// quote no input byte that is not printable ASCII.
PlistRoot parse_plist(std::string_view bytes);

// Parses the old text form alone ({ key = value; ... }, arrays in ( ),
// quoted or bare strings, <hex> data, comments). Throws the reader's error.
PlistRoot parse_openstep_plist(std::string_view text);

// Reads a property-list file through an 8 KiB buffer and parses it. Throws
// the system's error (open or read, a folder included) or the reader's error.
PlistRoot read_plist_file(const std::filesystem::path& path);

}  // namespace qsp
