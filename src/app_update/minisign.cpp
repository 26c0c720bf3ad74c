/*
 * Reads a minisign public key and signature, each given as the base64 of its whole file, and
 * checks a self-update installer against them with libsodium. Each reader strips the outer base64,
 * requires UTF-8 text with an exact number of lines, and cuts the inner base64 fields into
 * fixed-size byte arrays. verify_update_signature reads the key first, then the signature, and
 * requires matching key ids and a known algorithm. It then checks the signature over either the
 * BLAKE2b-512 digest ("ED") or the raw content ("Ed"), then the global signature over the
 * signature and trusted comment, then any "version:" field against the offered version.
 */
#include "app_update/minisign.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "app_update/update_feed.hpp"
#include "platform/files.hpp"
#include "platform/unicode.hpp"

namespace qsp {

namespace {

const char* const INVALID_ENCODING = "Invalid encoding in minisign data";

void init_sodium() {
    // sodium_init returns 1 when libsodium is already initialised, so only a negative result is a
    // failure, and every reader and hasher may call this.
    if (sodium_init() < 0) throw Error("The signature library could not be initialised");
}

std::optional<std::vector<unsigned char>> base64_bytes(std::string_view text) {
    // Four base64 characters decode to at most three bytes, and three more bytes are spare; for
    // example "AAAA" gets a six-byte buffer and decodes to three bytes.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Because an end pointer is passed, decoding may stop early at a bad character and still
    // return 0. The end check therefore rejects text with anything left over, such as a stray line
    // end.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    // Keeps only the bytes actually decoded.
    out.resize(len);
    return out;
}

// Characters of undecodable text that a message quotes.
constexpr std::size_t QUOTED_CHARACTERS = 200;

// The start of `bytes` as text for a message: at most QUOTED_CHARACTERS
// characters (ill-formed bytes shown as U+FFFD), then "…" when there is more.
std::string quoted_start(std::string_view bytes) {
    // No character takes more than four bytes, so this much holds the first
    // QUOTED_CHARACTERS + 1 characters whole.
    const std::string text = utf8_lossy(bytes.substr(0, 4 * (QUOTED_CHARACTERS + 1)));
    // Walks whole characters, advancing `at` by each one's byte length. For 250 ASCII characters
    // the loop stops at byte 200 and the text is cut there with "…". For 150 characters `at`
    // reaches the end and the text is returned whole.
    std::size_t at = 0;
    for (std::size_t n = 0; n < QUOTED_CHARACTERS && at < text.size(); ++n) {
        std::uint32_t cp = 0;
        at += decode_utf8(text, at, cp);
    }
    if (at == text.size()) return text;
    return text.substr(0, at) + "\xE2\x80\xA6";  // "…"
}

// The outer base64 layer around a whole minisign file.
std::string decode_file_text(std::string_view b64, const char* what) {
    auto bytes = base64_bytes(b64);
    // The outer base64 failed, so there is no text to quote.
    if (!bytes) throw Error("Invalid symbol, length or padding in the base64 text of the " + std::string(what));
    std::string text(bytes->begin(), bytes->end());
    // Binary bytes here usually mean a raw file was passed instead of its base64 text, so the
    // message quotes the start of what was decoded.
    if (!utf8_is_valid(text)) {
        throw Error("failed to decode the base64 " + std::string(what) + " `" + quoted_start(text) +
                    "`: it is not UTF-8 text; it must be the base64 text of the " + what + " file");
    }
    return text;
}

// The text's lines (each without its line end, "\n" or "\r\n") when it
// holds exactly `count` once its trailing empty lines are left out; nothing
// otherwise. Only the first `count` lines are kept, however many follow.
std::optional<std::vector<std::string_view>> exact_lines(std::string_view text, std::size_t count) {
    std::vector<std::string_view> lines;
    std::size_t up_to_last_text = 0;  // lines up to the last one that is not empty
    std::size_t seen = 0;
    std::size_t start = 0;
    // A final "\n" ends the loop without adding an empty line, so "a\nb\n" counts two lines.
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        ++seen;
        // Empty lines inside the text still count. "a\n\nb" with count 2 fails because its last
        // non-empty line is the third. "a\nb\n\n" passes.
        if (!line.empty()) up_to_last_text = seen;
        if (lines.size() < count) lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // Too few lines and extra non-empty lines both fail, for example "a\nb\nc" for count 2.
    if (up_to_last_text != count) return std::nullopt;
    return lines;
}

// The key and the signature, read in that order; the signature was made
// with that key, in one of the two forms.
struct KeyedSignature {
    MinisignPublicKey key;
    MinisignSignature sig;
};

KeyedSignature read_keyed_signature(std::string_view public_key_b64, std::string_view signature_b64) {
    // The key is read first, so a broken key is reported before a broken signature.
    KeyedSignature ks{read_minisign_public_key(public_key_b64), read_minisign_signature(signature_b64)};
    if (ks.sig.key_id != ks.key.key_id) {
        throw Error("The signature was created with a different key than the one provided");
    }
    // The key reader accepts only "Ed" keys. The signature may be "ED" (pre-hashed) or "Ed"
    // (plain), and any other algorithm bytes are refused here, before any cryptographic check.
    const bool plain = ks.sig.algorithm[0] == 'E' && ks.sig.algorithm[1] == 'd';
    if (!ks.sig.prehashed() && !plain) throw Error("This signature algorithm is not supported by this implementation");
    return ks;
}

std::string_view digest_bytes(const std::array<unsigned char, 64>& digest) {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

bool same_version(std::string_view signed_version, std::string_view offered) {
    // Leading "v"s are ignored, so "v1.2.0" and "1.2.0" compare equal as semantic versions.
    std::string_view a = strip_leading_v(signed_version);
    std::string_view b = strip_leading_v(offered);
    try {
        return compare_semver(parse_semver(a), parse_semver(b)) == 0;
    } catch (const Error&) {
        // If either side fails to parse, the untouched texts must match exactly, leading "v"
        // included.
        return signed_version == offered;
    }
}

// Verifies the signature over `signed_bytes` (the digest for the pre-hashed
// form, the content itself for the plain form) and the trusted comment
// signed with it; then the version that the comment names, if any.
void verify_signed(const KeyedSignature& ks, std::string_view signed_bytes, std::string_view offered_version) {
    const MinisignSignature& sig = ks.sig;
    if (crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                                    signed_bytes.size(), ks.key.key.data()) != 0) {
        throw Error("The signature verification failed");
    }
    // The trusted comment is signed together with the signature itself.
    std::string global(sig.signature.begin(), sig.signature.end());
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), ks.key.key.data()) != 0) {
        throw Error("The signature verification failed");
    }

    std::string_view comment = sig.trusted_comment;
    // Scans the tab-separated fields and stops at the first "version:" one. For
    // "timestamp:1\tfile:x\tversion:v1.4.0" the third field yields "v1.4.0". A comment with no
    // such field leaves the offered version unchecked.
    while (true) {
        std::size_t tab = comment.find('\t');
        std::string_view field = comment.substr(0, tab);
        if (field.starts_with("version:")) {
            // Eight is the length of "version:".
            std::string_view signed_version = field.substr(8);
            if (!same_version(signed_version, offered_version)) {
                throw Error("The update was signed for version " + std::string(signed_version) +
                            " but the update endpoint announced version " + std::string(offered_version) +
                            ". The endpoint response may have been tampered with to force installing a "
                            "different release.");
            }
            break;
        }
        if (tab == std::string_view::npos) break;
        comment.remove_prefix(tab + 1);
    }
}

}  // namespace

MinisignPublicKey read_minisign_public_key(std::string_view public_key_b64) {
    init_sodium();
    const std::string text = decode_file_text(public_key_b64, "public key");
    const auto lines = exact_lines(text, 2);
    if (!lines || !(*lines)[0].starts_with("untrusted comment:")) throw Error(INVALID_ENCODING);
    auto bin = base64_bytes((*lines)[1]);
    // 2 algorithm bytes + 8 key-id bytes + 32 key bytes = 42 bytes.
    if (!bin || bin->size() != 2 + 8 + 32) throw Error(INVALID_ENCODING);
    // The key is always "Ed", including for pre-hashed signatures, which mark their form in the
    // signature's own algorithm bytes.
    if ((*bin)[0] != 'E' || (*bin)[1] != 'd') throw Error("Unexpected signature algorithm");
    MinisignPublicKey pk;
    // Bytes 2 to 9 are the key id and bytes 10 to 41 the Ed25519 key.
    std::copy(bin->begin() + 2, bin->begin() + 10, pk.key_id.begin());
    std::copy(bin->begin() + 10, bin->end(), pk.key.begin());
    return pk;
}

MinisignSignature read_minisign_signature(std::string_view signature_b64) {
    init_sodium();
    const std::string text = decode_file_text(signature_b64, "signature");
    const auto lines = exact_lines(text, 4);
    const std::string_view TRUSTED = "trusted comment: ";
    // The first line's comment text is never used. The third line must carry the exact "trusted
    // comment: " prefix, space included.
    if (!lines || !(*lines)[0].starts_with("untrusted comment:") || !(*lines)[2].starts_with(TRUSTED)) {
        throw Error(INVALID_ENCODING);
    }
    auto bin = base64_bytes((*lines)[1]);
    auto global = base64_bytes((*lines)[3]);
    // The signature line holds 2 + 8 + 64 = 74 bytes, and the global signature line holds exactly
    // 64.
    if (!bin || bin->size() != 2 + 8 + 64 || !global || global->size() != 64) throw Error(INVALID_ENCODING);
    MinisignSignature sig;
    std::copy(bin->begin(), bin->begin() + 2, sig.algorithm.begin());
    std::copy(bin->begin() + 2, bin->begin() + 10, sig.key_id.begin());
    std::copy(bin->begin() + 10, bin->end(), sig.signature.begin());
    sig.trusted_comment = (*lines)[2].substr(TRUSTED.size());
    std::copy(global->begin(), global->end(), sig.global_signature.begin());
    return sig;
}

MinisignHasher::MinisignHasher() {
    init_sodium();
    // Unkeyed BLAKE2b with a 64-byte output, the size finish() writes. Use it as construct, update
    // any number of times, then finish.
    crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void MinisignHasher::update(std::string_view bytes) {
    crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::array<unsigned char, 64> MinisignHasher::finish() {
    std::array<unsigned char, 64> digest{};
    crypto_generichash_final(&state_, digest.data(), digest.size());
    return digest;
}

void verify_update_signature(const SignedFile& file, std::string_view public_key_b64, std::string_view signature_b64,
                             std::string_view offered_version) {
    const KeyedSignature ks = read_keyed_signature(public_key_b64, signature_b64);
    // The pre-hashed form trusts the digest gathered while the file was written. The file itself
    // is not opened again.
    if (ks.sig.prehashed()) {
        verify_signed(ks, digest_bytes(file.blake2b), offered_version);
    } else {
        // Only the plain form needs the content itself, read through a read-only sequential
        // mapping of a regular file.
        const files::MappedFile mapped = files::MappedFile::open(file.path, {.regular_only = true, .sequential = true});
        verify_signed(ks, mapped.bytes(), offered_version);
    }
}

void verify_update_signature(std::string_view data, std::string_view public_key_b64, std::string_view signature_b64,
                             std::string_view offered_version) {
    const KeyedSignature ks = read_keyed_signature(public_key_b64, signature_b64);
    // In memory, the digest is taken in one pass before the same check as for files.
    if (ks.sig.prehashed()) {
        MinisignHasher hasher;
        hasher.update(data);
        const std::array<unsigned char, 64> digest = hasher.finish();
        verify_signed(ks, digest_bytes(digest), offered_version);
    } else {
        verify_signed(ks, data, offered_version);
    }
}

}  // namespace qsp
