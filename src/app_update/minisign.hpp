// Minisign signature checks of downloaded self-update installers (Ed25519
// through libsodium).
#pragma once

#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace qsp {

// Verifies `data` against `signature_b64` (the base64 of a whole minisign
// signature file) with `public_key_b64` (the base64 of a whole minisign
// public-key file). Both the pre-hashed ("ED") and the plain ("Ed") forms
// are accepted; the trusted comment is always checked by its global
// signature. When the trusted comment carries a "version:" field it must name
// `offered_version`. Throws Error with the reason.
void verify_update_signature(std::string_view data, std::string_view public_key_b64,
                             std::string_view signature_b64, std::string_view offered_version);

}  // namespace qsp
