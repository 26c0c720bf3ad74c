// The minisign key and signature readers and the verification of a signed
// installer. The first byte picks what the rest is:
//   0  the text of a public-key file (base64-encoded here, as the program
//      holds its key), read, then used to check a genuine signature;
//   1  the text of a signature file (base64-encoded here), checked against
//      the fixed key on the fixed data;
//   2  the base64 text of a signature, as the feed gives it, checked the same;
//   3  a key text and a signature text, split at the first NUL.
// Checks, besides no crash, no undefined behaviour and no leak: every refusal
// is an Error with one of the known messages, in UTF-8 (it becomes JSON text
// in a reply); a signature that verifies under the fixed key is one that the
// key's owner made (same signature and trusted comment).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_update/minisign.hpp"
#include "app_update/minisign_keys.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace qsp;

const std::string KEY_TEXT =
    "untrusted comment: minisign public key 6C1708494311E928\n"
    "RWQo6RFDSQgXbLg3czyK2S+HNg+ZAM2XQU0+cSFFVMYZaQvNDwxpuDFS\n";
const std::string DATA = "payload";
// The key's own signatures of DATA: pre-hashed, then the older plain form.
const std::string SIGNATURE_TEXTS[] = {
    "untrusted comment: signature from minisign secret key\n"
    "RUQo6RFDSQgXbGjT6t01x3heQmS5MACSg1RtEcxaGbutdwuJMfLKPTaO77GDTT/M2VXfZRuHyejh3TCTvGehZCTRfxwmZc4GCw8=\n"
    "trusted comment: timestamp:1\tfile:data\tversion:0.6.0\n"
    "Yl5d7sJEIgnTEMi6ezmQ7knBADHRW1HG0rJkmNFcUBNG5lFALK6xR8LCBRmiavkbplmWnLqRE0qH7o7fmCVKAg==\n",
    "untrusted comment: signature from minisign secret key\n"
    "RWQo6RFDSQgXbEZpUi6FuySVz5WKW68B8jBUo0x6lnDxDmPkLN+NmVolRM55HrBb4Vphnm0n2nk5LP9MGbDNb9t1JQk6MOjrmQs=\n"
    "trusted comment: version:v0.6.0\n"
    "Zx7ZqXOQLkS4K+FIDS6xjckwftRghRvv+VIDTINYXwXZDhZBtQ+Gy7oL6wVknyTE6QTDKKjLdIpCcTMe3oYuAw==\n",
};

using fuzz::fail;
using test::base64;

// Whether a key text that reads holds the fixed key.
bool is_fixed_key(std::string_view key_b64) {
    static const MinisignPublicKey fixed = read_minisign_public_key(base64(KEY_TEXT));
    try {
        MinisignPublicKey k = read_minisign_public_key(key_b64);
        return k.key == fixed.key;
    } catch (const Error&) {
        return false;
    }
}

bool known_message(const std::string& m) {
    if (fuzz::one_of(m, {
                            "Invalid encoding in minisign data",
                            "Unexpected signature algorithm",
                            "The signature was created with a different key than the one provided",
                            "The signature verification failed",
                            "This signature algorithm is not supported by this implementation",
                            "Invalid symbol, length or padding in the base64 text of the public key",
                            "Invalid symbol, length or padding in the base64 text of the signature",
                        }))
        return true;
    if (m.starts_with("failed to decode the base64 public key `") &&
        m.ends_with("`: it is not UTF-8 text; it must be the base64 text of the public key file"))
        return true;
    if (m.starts_with("failed to decode the base64 signature `") &&
        m.ends_with("`: it is not UTF-8 text; it must be the base64 text of the signature file"))
        return true;
    return m.starts_with("The update was signed for version ") &&
           m.ends_with(
               " but the update endpoint announced version 0.6.0. The endpoint response may have been "
               "tampered with to force installing a different release.");
}

void check_refusal(const Error& e, std::string_view input) {
    fuzz::check_refusal_message(e.message(), known_message(e.message()), input);
}

// The genuine signatures' parts, read once.
const std::vector<std::pair<std::array<unsigned char, 64>, std::string>>& genuine() {
    static const auto parts = [] {
        std::vector<std::pair<std::array<unsigned char, 64>, std::string>> out;
        for (const std::string& text : SIGNATURE_TEXTS) {
            MinisignSignature s = read_minisign_signature(base64(text));
            out.emplace_back(s.signature, s.trusted_comment);
        }
        return out;
    }();
    return parts;
}

void verify_fixed(std::string_view key_b64, std::string_view signature_b64, std::string_view input, bool genuine_key) {
    try {
        verify_update_signature(DATA, key_b64, signature_b64, "0.6.0");
    } catch (const Error& e) {
        check_refusal(e, input);
        return;
    }
    // Verified: under the fixed key only the key owner's signatures may.
    if (!genuine_key) return;
    MinisignSignature s = read_minisign_signature(signature_b64);
    for (const auto& [signature, comment] : genuine()) {
        if (s.signature == signature && s.trusted_comment == comment) return;
    }
    fail("a signature the key's owner did not make verified", input, s.trusted_comment);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view rest = input.substr(1);
    const std::string fixed_key = base64(KEY_TEXT);
    switch (data[0] % 4) {
        case 0: {
            const std::string key = base64(std::string(rest));
            try {
                read_minisign_public_key(key);
            } catch (const Error& e) {
                check_refusal(e, input);
                return 0;
            }
            for (const std::string& text : SIGNATURE_TEXTS) verify_fixed(key, base64(text), input, is_fixed_key(key));
            break;
        }
        case 1: verify_fixed(fixed_key, base64(std::string(rest)), input, true); break;
        case 2: verify_fixed(fixed_key, rest, input, true); break;
        case 3: {
            const std::size_t nul = rest.find('\0');
            const std::string_view key = rest.substr(0, nul);
            const std::string_view sig = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
            const std::string key_b64 = base64(std::string(key));
            verify_fixed(key_b64, base64(std::string(sig)), input, is_fixed_key(key_b64));
            break;
        }
    }
    return 0;
}
