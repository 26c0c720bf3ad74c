// The URL opener: hands an address to the desktop's default handler.
#pragma once

#include <string>

namespace qsp {

// Starts the system's default handler for the address (no program of the
// caller's choosing). Throws Error when the handler cannot be started.
void open_with_default_handler(const std::string& url);

// Shows a file or folder in the system's file manager (its folder opened).
// Takes only an absolute path on this computer (is_absolute_local_path);
// throws Error "Failed to reveal {path}: not an absolute local path" for any
// other, and Error when the path does not exist or nothing can be started.
void reveal_in_file_manager(const std::string& path);

// An absolute path on this computer in the system's own form: "/..." on
// Linux, a drive letter with its root ("C:\...", "C:/...") on Windows.
// Relative paths, drive-relative ones ("C:x", "\x") and paths that reach
// other computers or devices ("\\server\share", "\\?\...") are not,
// nor is any path with a NUL character.
bool is_absolute_local_path(const std::string& path);

}  // namespace qsp
