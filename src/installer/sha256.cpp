#include "installer/sha256.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/error.hpp"
#include "platform/unicode.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace qsp {
namespace fs = std::filesystem;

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
    if (len != 0 && EVP_DigestUpdate(state_->ctx, data, len) != 1)
        throw Error("The SHA-256 digest could not be computed");
}

std::string Sha256::finish_hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (EVP_DigestFinal_ex(state_->ctx, md, &md_len) != 1)
        throw Error("The SHA-256 digest could not be computed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(md_len * 2);
    for (unsigned i = 0; i < md_len; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 0x0f]);
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes.data(), bytes.size());
    return h.finish_hex();
}

std::string sha256_file_hex(const fs::path& path) {
    constexpr std::size_t kBuffer = 1 << 20;
    std::vector<unsigned char> buf(kBuffer);
    Sha256 h;
#ifndef _WIN32
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error::from_errno();
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw Error::os(err);
        }
        if (n == 0) break;
        h.update(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
#else
    std::FILE* f = _wfopen(path.c_str(), L"rb");
    if (f == nullptr) throw Error::from_errno();
    for (;;) {
        std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
        if (n > 0) h.update(buf.data(), n);
        if (n < buf.size()) {
            if (std::ferror(f)) {
                int err = errno;
                std::fclose(f);
                throw Error::os(err);
            }
            break;
        }
    }
    std::fclose(f);
#endif
    return h.finish_hex();
}

void verify_sha256(const fs::path& package_file, std::string_view expected) {
    std::string actual =
        with_context([&] { return sha256_file_hex(package_file); },
                     [] { return std::string("Failed to read the downloaded package"); });
    if (!equals_ascii_nocase(expected, actual))
        throw Error("Checksum mismatch. Expected " + std::string(expected) + ", got " + actual);
}

}  // namespace qsp
