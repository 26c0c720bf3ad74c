// Paths of any length for the Win32 calls of the platform layer.
#pragma once

#include <filesystem>
#include <string>

namespace qsp::win {

// The path in its \\?\ form (\\?\UNC\ for a share), made absolute: the
// form that reaches paths of any length whatever the system's long-path
// setting, and takes every name as written. A path already in that form, or
// a device path (\\.\), stays as it is. Throws the system's error.
std::wstring long_path(const std::filesystem::path& path);

}  // namespace qsp::win
