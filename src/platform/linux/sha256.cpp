// SHA-256 through OpenSSL's libcrypto.
#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "base/error.hpp"

namespace qsp {

// Owns the OpenSSL digest context and frees it when destroyed.
struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() {
        if (ctx != nullptr) EVP_MD_CTX_free(ctx);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
        throw Error("The SHA-256 digest could not be started");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t len) {
    // An empty update skips the library call, so data may be null when len is zero.
    if (len != 0 && EVP_DigestUpdate(state_->ctx, data, len) != 1)
        throw Error("The SHA-256 digest could not be computed");
}

std::array<unsigned char, 32> Sha256::finish() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    // A digest of any length other than 32 bytes counts as a failure, so the copy below reads only
    // filled bytes.
    if (EVP_DigestFinal_ex(state_->ctx, md, &md_len) != 1 || md_len != 32)
        throw Error("The SHA-256 digest could not be computed");
    std::array<unsigned char, 32> out;
    std::copy(md, md + 32, out.begin());
    return out;
}

}  // namespace qsp
