// The checks that turn an unpacked or copied package into a trusted bundle:
// the bundle search, the name and identifier tests, the bundle's version, the
// folder copy of bundle-folder packages and the move into the staging folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "installer/temp_dir.hpp"
#include "state/records.hpp"

namespace qsp {

// The deepest level below the start folder that the bundle search examines.
inline constexpr int BUNDLE_SEARCH_DEPTH = 6;
inline constexpr std::string_view BUNDLE_SUFFIX = ".ofx.bundle";
inline constexpr std::string_view INFO_PLIST_PATH = "Contents/Info.plist";

// The first folder (never a link, never a file) whose name ends in
// ".ofx.bundle", depth first, each folder before its contents, down to
// BUNDLE_SEARCH_DEPTH levels below `start`. Unreadable entries are skipped.
std::optional<std::filesystem::path> find_ofx_bundle(const std::filesystem::path& start);

// Checks the bundle's folder name (the empty text when it is not UTF-8)
// against the package's bundleName and, when
// it has a Contents/Info.plist, its CFBundleIdentifier against the package's
// bundleIdentifier. Errors: "Expected a bundle named {}, but the package
// contained {}"; "Failed to read the bundle's Info.plist" over the reader's
// error; "Bundle identifier mismatch. Expected {}, found {}".
void verify_bundle_identity(const std::filesystem::path& bundle, const PlatformPackage& package);

// CFBundleShortVersionString, else CFBundleVersion, of the bundle's
// Info.plist, trimmed; none when missing, not a string, blank or unreadable.
std::optional<std::string> bundle_version(const std::filesystem::path& bundle);

// Copies a folder tree into `dest` (created as needed), replacing files that
// exist there and leaving the others. A link in the tree is copied as the
// file it names, but only when that file lies inside `source`: the copy runs
// elevated later, so a link to anything else would carry a file that only
// the administrator may read into the plugin folder. Errors: "The bundle
// folder holds a link that points outside it: {}" (the link's path); the
// system's error otherwise. What was copied stays.
void copy_dir_all(const std::filesystem::path& source, const std::filesystem::path& dest);

// The source folder of a bundle-folder package: downloadUrl with one leading
// "file://" removed. Errors: "This package has no source path"; "Source
// bundle not found at {}".
std::filesystem::path bundle_dir_source(const PlatformPackage& package);

// A bundle folder name that is a single plain part: not empty, "." or "..",
// and without "/", "\", ":" or a NUL. The one test of a bundle name, for
// the staged bundle and for the elevated worker's target alike.
bool is_plain_bundle_name(std::string_view name);

// The staging folders: "qsp-stage-" and 12 random letters and digits.
inline constexpr TempFolderKind STAGING_FOLDER{"qsp-stage-", 12};

// A new staging folder under the system's temporary folder, marked with its
// owner (TempDir::create_owned); removed when the returned object ends.
// Error: "Failed to create a staging directory" over the system's error.
TempDir create_staging_dir();

// Renames the bundle found in the extract folder to the staged bundle path.
// Error: "Failed to stage the extracted bundle" over the system's error.
void stage_extracted_bundle(const std::filesystem::path& found, const std::filesystem::path& staged);

}  // namespace qsp
