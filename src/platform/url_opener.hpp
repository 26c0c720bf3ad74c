// The URL opener: hands an address to the desktop's default handler.
#pragma once

#include <string>

namespace qsp {

// Starts the system's default handler for the address (no program of the
// caller's choosing). Throws Error when the handler cannot be started.
void open_with_default_handler(const std::string& url);

// Shows a file or folder in the system's file manager (its folder opened).
// Throws Error when the path does not exist or nothing can be started.
void reveal_in_file_manager(const std::string& path);

}  // namespace qsp
