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

}  // namespace qsp::test
