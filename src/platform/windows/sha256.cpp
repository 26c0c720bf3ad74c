// SHA-256 through the system's CNG primitives (bcrypt), streamed.
#include "platform/sha256.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "base/error.hpp"

namespace qsp {

namespace {

constexpr const char* START_FAILED = "The SHA-256 digest could not be started";
constexpr const char* COMPUTE_FAILED = "The SHA-256 digest could not be computed";

bool succeeded(NTSTATUS status) { return status >= 0; }

// The algorithm provider, opened once for the whole process; its hash
// objects may be made and used on any thread.
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!succeeded(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
        return h;
    }();
    return provider;
}

}  // namespace

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash != nullptr) ::BCryptDestroyHash(hash);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    BCRYPT_ALG_HANDLE provider = sha256_provider();
    // The system keeps the hash object's memory itself (no buffer given).
    if (provider == nullptr || !succeeded(::BCryptCreateHash(provider, &state_->hash, nullptr, 0, nullptr, 0, 0)))
        throw Error(START_FAILED);
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t len) {
    auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
    while (len > 0) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(len, std::numeric_limits<ULONG>::max()));
        if (!succeeded(::BCryptHashData(state_->hash, p, chunk, 0))) throw Error(COMPUTE_FAILED);
        p += chunk;
        len -= chunk;
    }
}

std::array<unsigned char, 32> Sha256::finish() {
    std::array<unsigned char, 32> out{};
    if (!succeeded(::BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0)))
        throw Error(COMPUTE_FAILED);
    return out;
}

}  // namespace qsp
