// The data folder: every state file lies directly in it.
#pragma once

#include <filesystem>

namespace qsp {

// The name of the data folder inside the user's local data folder.
inline constexpr const char* DATA_DIR_NAME = "Quelm Sadrin Plugins";

// The user's local application-data folder joined with "Quelm Sadrin
// Plugins". It neither creates nor checks the folder. Throws
// Error("Could not determine the local data directory") when the local data
// folder cannot be found.
std::filesystem::path data_dir();

// The user's local application-data folder itself, which data_dir joins with
// DATA_DIR_NAME: the program keeps its other folders of its own there too.
// Throws the same Error as data_dir when it cannot be found.
std::filesystem::path local_data_root();

}  // namespace qsp
