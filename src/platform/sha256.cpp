/*
 * Turns the finished binary digest into text: each of the 32 bytes becomes two lower-case hex
 * digits, high nibble first.
 */
#include "platform/sha256.hpp"

namespace qsp {

std::string Sha256::finish_hex() {
    static constexpr char hex[] = "0123456789abcdef";
    const std::array<unsigned char, 32> md = finish();
    std::string out;
    out.reserve(md.size() * 2);
    for (unsigned char b : md) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0x0f]);
    }
    return out;
}

}  // namespace qsp
