// An incremental SHA-256 digest, computed by the system's own means:
// OpenSSL's libcrypto on Linux, the CNG primitives (bcrypt) on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

namespace qsp {

class Sha256 {
public:
    // Throws Error("The SHA-256 digest could not be started").
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Adds bytes; any length. Throws Error("The SHA-256 digest could not be
    // computed").
    void update(const void* data, std::size_t len);
    // The digest; the object is spent. Throws as update().
    std::array<unsigned char, 32> finish();
    // The digest as 64 lower-case hexadecimal digits; the object is spent.
    std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qsp
