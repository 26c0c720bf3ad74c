// Minisign signature checks of downloaded self-update installers (Ed25519
// through libsodium).
//
// The key and the signature arrive as the base64 of their whole minisign
// files. A public-key file is two lines: "untrusted comment: ..." and the
// base64 of "Ed", the 8-byte key id and the 32-byte key. A signature file is
// four lines: "untrusted comment: ...", the base64 of the algorithm ("ED"
// signs the BLAKE2b-512 digest of the file, the older "Ed" the file itself),
// the key id and the 64-byte signature, "trusted comment: <text>", and the
// base64 of the 64-byte signature of the signature and the trusted comment.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qsp {

struct MinisignPublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
    std::array<unsigned char, 2> algorithm{};  // "ED" (pre-hashed) or "Ed"
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature{};

    bool prehashed() const { return algorithm[0] == 'E' && algorithm[1] == 'D'; }
};

// Read from the base64 of the whole file. Errors: a base64 failure; "failed
// to decode the base64 ... it must be the base64 text of the ... file" for
// bytes that are not UTF-8; "Invalid encoding in minisign data" for a text
// that is not a key (signature); "Unexpected signature algorithm" for a key
// that is not Ed25519.
MinisignPublicKey read_minisign_public_key(std::string_view public_key_b64);
MinisignSignature read_minisign_signature(std::string_view signature_b64);

// The BLAKE2b-512 digest that the pre-hashed form signs, fed chunk by chunk.
class MinisignHasher {
public:
    MinisignHasher();
    void update(std::string_view bytes);
    std::array<unsigned char, 64> finish();

private:
    crypto_generichash_state state_;
};

// A signed file on disk: where it is, and the BLAKE2b-512 digest of its
// content (MinisignHasher) that the pre-hashed form signs. The older plain
// form signs the content itself: for that form alone the file is mapped
// read-only (files::MappedFile) while it is checked, never copied onto the
// heap, so a file of any size verifies in both forms.
struct SignedFile {
    std::filesystem::path path;
    std::array<unsigned char, 64> blake2b{};
};

// Verifies a signed file against the key; then, when the trusted comment
// carries a "version:" field, that it names `offered_version` (leading "v"s
// aside, as semantic versions; exactly, when either does not parse). The key
// is read first, then the signature. Throws Error with the reason: the
// readers' messages, "The signature was created with a different key than
// the one provided", "The signature verification failed", "This signature
// algorithm is not supported by this implementation", or "The update was
// signed for version {} but the update endpoint announced version {}. ...";
// for the plain form also the system's error when the file cannot be mapped.
void verify_update_signature(const SignedFile& file, std::string_view public_key_b64, std::string_view signature_b64,
                             std::string_view offered_version);

// The same for data held in memory.
void verify_update_signature(std::string_view data, std::string_view public_key_b64, std::string_view signature_b64,
                             std::string_view offered_version);

}  // namespace qsp
