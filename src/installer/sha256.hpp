// SHA-256 of package files, computed in one streaming pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace qsp {

// An incremental SHA-256 digest.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t len);
    // The digest as 64 lower-case hexadecimal digits; the object is spent.
    std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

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
