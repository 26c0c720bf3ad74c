// SHA-256 of package files, computed in one streaming pass.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/sha256.hpp"

namespace qsp {

// The incremental digest Sha256 is the platform's (platform/sha256.hpp).

// SHA-256 of a text, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of a whole file, read in one pass through a fixed buffer (the file
// is never held in memory). Throws the system's error when it cannot be read.
std::string sha256_file_hex(const std::filesystem::path& path);

// Checks the package file against the expected digest text: equal length and
// equal characters, ASCII letters compared without regard to case; nothing
// trimmed. Errors: "Failed to read the downloaded package" over the system's
// error; "Checksum mismatch. Expected {}, got {}".
void verify_sha256(const std::filesystem::path& package_file, std::string_view expected);

}  // namespace qsp
