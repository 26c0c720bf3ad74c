/*
 * Tests SHA-256 hashing of strings and files, and verify_sha256, which compares a file's digest
 * with an expected hex string. On a mismatch or a read failure it throws an error chain, which
 * chain_of flattens into its messages.
 */
#include "installer/sha256.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "support/errors.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {
namespace fs = std::filesystem;
using test::chain_of;

TEST(Sha256, KnownVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// 3 MiB plus 12345 bytes, so the read runs over several buffers and ends on a partial one; the
// content comes from a fixed formula, so the expected digest stays the same.
TEST(Sha256, FileDigestMatchesSha256sumAcrossBufferBoundaries) {
    fs::path dir = test::make_temp_dir("sha");
    std::string bytes((3u << 20) + 12345, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
    test::write_file(dir / "pkg", bytes);
    std::string digest = sha256_file_hex(dir / "pkg");
    EXPECT_EQ(digest, sha256_hex(bytes));
    // As the sha256sum tool gives it for these bytes.
    EXPECT_EQ(digest, "eace187fc6e90982bd32734f2273ea80ffad58cddb9b105f1bc7f30406058973");
}

// Only the case of the hex letters is ignored. Added whitespace, a prefix, an empty or truncated
// string, or a wrong digest fails with one message that quotes the expected text as given and the
// actual lowercase digest.
TEST(Sha256, VerifyComparesLettersWithoutCaseAndNothingElse) {
    fs::path file = test::make_temp_dir("sha") / "package.archive";
    test::write_file(file, "abc");
    const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = good;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NO_THROW(verify_sha256(file, good));
    EXPECT_NO_THROW(verify_sha256(file, upper));

    const std::string wrong[] = {good + " ",       good + "\n",          " " + good,        "",
                                 "sha256:" + good, std::string(64, '0'), good.substr(0, 63)};
    for (const std::string& expected : wrong) {
        auto chain = chain_of([&] { verify_sha256(file, expected); });
        ASSERT_EQ(chain.size(), 1u) << expected;
        EXPECT_EQ(chain[0], "Checksum mismatch. Expected " + expected + ", got " + good);
    }
}

// Both a missing file and a directory fail to read, giving a two-message chain: the outer message
// and the system error beneath it.
TEST(Sha256, UnreadablePackage) {
    fs::path dir = test::make_temp_dir("sha");
    for (const fs::path& p : {dir / "missing", dir}) {
        auto chain = chain_of([&] { verify_sha256(p, "x"); });
        ASSERT_EQ(chain.size(), 2u) << p;
        EXPECT_EQ(chain[0], "Failed to read the downloaded package");
        EXPECT_NE(chain[1].find("os error"), std::string::npos);
    }
}

}  // namespace
}  // namespace qsp
