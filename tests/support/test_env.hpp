// The parts of test isolation that differ per system: environment variables,
// the sandbox's private root folder, and the user's folders (home, data,
// temporary files) pointed into it. Used by the sandbox and EnvGuard.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qsp::test {

// A Windows build: single tests that cannot run there skip themselves.
#ifdef _WIN32
inline constexpr bool ON_WINDOWS = true;
#else
inline constexpr bool ON_WINDOWS = false;
#endif

// Sets an environment variable of this process (processes it starts inherit
// it); nullptr removes it. Values are UTF-8.
void set_env(const char* name, const char* value);
// The variable's value (UTF-8), if it is set.
std::optional<std::string> get_env(const char* name);

// A new, empty folder that only this process uses, as the sandbox's root.
std::filesystem::path create_sandbox_root();

// Points the user's folders of this process (and of the processes it
// starts) into `root`: home, data, configuration, cache and temporary files,
// the last in root/tmp. Gives the folder that the program's data folder is
// made in. Fails when the system's data folder cannot be moved there.
std::filesystem::path redirect_user_folders(const std::filesystem::path& root);

// The variables (name and value; nullptr removes) with which the program
// cannot determine its data folder.
std::vector<std::pair<const char*, const char*>> no_data_home_env();

// The system's texts of the failures that tests provoke, as the platform
// layer's Errors carry them ("<system message> (os error N)").
struct OsErrors {
    std::string folder_as_file;     // a folder opened as a file
    std::string missing_file;       // a file that does not exist, in a folder that does
    std::string missing_folder;     // a path whose folder does not exist
    std::string folder_below_file;  // a folder made below a file
    std::string empty_path;         // the empty path opened as a file
};
const OsErrors& os_errors();

// A path whose text the system cannot show as it is (a byte that is not
// UTF-8 on Linux, an unpaired surrogate on Windows), made of `prefix` and
// that one character: messages show it as `prefix` and U+FFFD.
std::filesystem::path undisplayable_path(const std::string& prefix);

}  // namespace qsp::test
