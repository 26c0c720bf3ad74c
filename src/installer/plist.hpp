// Reading of a bundle's Info.plist in its three forms: binary lists and the
// old text (OpenStep) form through readers of our own, XML lists through
// libplist after a check of their size and nesting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qsp {

// What the installer needs of a property list: whether its root is a
// dictionary, and the root's members, each with its value's text when that
// value is a string, else null. Members of a binary list that name one
// string object share its text. Keys and texts are UTF-8 (bytes that are not
// become U+FFFD) and never hold a NUL.
struct PlistRoot {
    bool is_dict = false;
    std::map<std::string, std::shared_ptr<const std::string>> members;

    // The text of a member when it is present and a string.
    std::optional<std::string> string_value(const std::string& key) const;
    bool has(const std::string& key) const { return members.count(key) != 0; }
};

// Largest Info.plist that is read: a real one takes a few KB, and the XML
// library's time grows faster than the size of its input (a bigger file is
// refused, not loaded, and so is a bigger XML list given to parse_plist).
inline constexpr std::uintmax_t MAX_PLIST_BYTES = 64u * 1024;

// Deepest value of a list that is read, in every form: the root is at depth
// 0, its members at 1. Deeper lists are refused.
inline constexpr int MAX_PLIST_DEPTH = 256;

// Parses property-list bytes in the form they show: binary ("bplist00"),
// XML (after an optional UTF-8 byte-order mark), or the old text form. Time
// and memory are linear in the size of the bytes, however much a binary list
// shares its objects. Throws the reader's error, among them "The property
// list holds a key or string with a NUL character" for such a member of the
// root and "There is not enough memory to read the property list" when an
// allocation fails. Messages quote no input byte that is not printable ASCII.
PlistRoot parse_plist(std::string_view bytes);

// Parses the old text form alone ({ key = value; ... }, arrays in ( ),
// quoted or bare strings, <hex> data, comments). Throws the reader's error.
PlistRoot parse_openstep_plist(std::string_view text);

// Reads a property-list file through an 8 KiB buffer and parses it. Throws
// the system's error (open or read, a folder included) or the reader's error
// (also "The property list is too large" past MAX_PLIST_BYTES).
PlistRoot read_plist_file(const std::filesystem::path& path);

}  // namespace qsp
