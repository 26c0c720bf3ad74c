// Throw-away minisign keys and signatures of test files, as the release feed
// carries them (base64 of the whole file).
#pragma once

#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/sandbox.hpp"

namespace qsp::test {

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string base64(const std::string& bytes) {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.find('\0'));
    return out;
}

inline std::string unbase64(const std::string& text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        throw std::runtime_error("not base64");
    }
    out.resize(len);
    return out;
}

// A throw-away key pair, and signature files of test data made with it as
// the minisign tool makes them: a pre-hashed ("ED", BLAKE2b-512 of the file)
// or older plain ("Ed") Ed25519 signature, then the trusted comment and the
// global signature over signature and comment. (The verifier is checked
// against files of the minisign tool itself too: see update_feed_test.cpp.)
class MinisignKey {
public:
    MinisignKey() {
        if (sodium_init() < 0) throw std::runtime_error("sodium_init");
        crypto_sign_keypair(public_key_, secret_key_);
        randombytes_buf(key_id_, sizeof key_id_);
    }

    // The base64 of the public-key file, as the program holds its key. The
    // comment names the key id as a number, most significant byte first and
    // without leading zeros.
    std::string public_key_b64() const {
        unsigned long long id = 0;
        for (int i = 7; i >= 0; --i) id = (id << 8) | key_id_[i];
        char digits[17];
        std::snprintf(digits, sizeof digits, "%llX", id);
        return base64("untrusted comment: minisign public key " + std::string(digits) + "\n" +
                      base64("Ed" + bytes(key_id_, 8) + bytes(public_key_, sizeof public_key_)) + "\n");
    }

    // The base64 of the signature file of `data`, with this trusted comment
    // (pre-hashed, or the older plain form with `legacy`).
    std::string sign(const std::string& data, const std::string& trusted_comment, bool legacy = false) const {
        std::string signed_bytes = data;
        if (!legacy) {
            unsigned char digest[crypto_generichash_BYTES_MAX];
            crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               nullptr, 0);
            signed_bytes = bytes(digest, sizeof digest);
        }
        const std::string signature = detached(signed_bytes);
        const std::string global = detached(signature + trusted_comment);
        return base64("untrusted comment: signature from minisign secret key\n" +
                      base64((legacy ? "Ed" : "ED") + bytes(key_id_, 8) + signature) + "\ntrusted comment: " +
                      trusted_comment + "\n" + base64(global) + "\n");
    }

private:
    static std::string bytes(const unsigned char* data, std::size_t size) {
        return std::string(reinterpret_cast<const char*>(data), size);
    }
    std::string detached(const std::string& message) const {
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), secret_key_);
        return bytes(signature, sizeof signature);
    }

    unsigned char public_key_[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key_[crypto_sign_SECRETKEYBYTES];
    unsigned char key_id_[8];
};

}  // namespace qsp::test
