// Throw-away minisign keys made with the minisign tool, and signatures of
// test files, as the release feed carries them (base64 of the whole file).
#pragma once

#include <sodium.h>

#include <cstdlib>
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

inline void run_or_throw(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A key pair in its own folder.
class MinisignKey {
public:
    MinisignKey() : dir_(make_temp_dir("key")) {
        run_or_throw("minisign -G -W -p '" + (dir_ / "pub").string() + "' -s '" + (dir_ / "sec").string() + "'");
    }
    // The base64 of the public-key file, as the program holds its key.
    std::string public_key_b64() const { return base64(read_text(dir_ / "pub")); }

    // The base64 of the signature file of `data`, with this trusted comment
    // (pre-hashed, or the older plain form with `legacy`).
    std::string sign(const std::string& data, const std::string& trusted_comment, bool legacy = false) const {
        std::filesystem::path file = dir_ / ("data" + std::to_string(counter_++));
        write_text(file, data);
        run_or_throw(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + (dir_ / "sec").string() + "' -m '" +
                     file.string() + "' -t '" + trusted_comment + "'");
        return base64(read_text(file.string() + ".minisig"));
    }

private:
    std::filesystem::path dir_;
    mutable int counter_ = 0;
};

}  // namespace qsp::test
