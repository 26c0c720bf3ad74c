// Large test files made without writing their bytes: a file of holes (read
// as zeros) but for a mark at its start, one in its middle and one at its
// end, so a reader shows whether it saw the whole file, each byte in place.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace qsp::test {

inline constexpr std::string_view MARK_HEAD = "head";
inline constexpr std::string_view MARK_MIDDLE = "middle";
inline constexpr std::string_view MARK_TAIL = "tail";

// Writes a marked file of `size` bytes (at least 64) as a new file.
inline void write_marked_file(const std::filesystem::path& path, std::uint64_t size) {
    files::Writer out = files::Writer::create_new(path);
    out.write(MARK_HEAD);
    out.seek(size / 2);
    out.write(MARK_MIDDLE);
    out.seek(size - MARK_TAIL.size());
    out.write(MARK_TAIL);
    out.close();
}

// Whether `bytes` are those of a marked file of `size` bytes.
inline ::testing::AssertionResult is_marked_file(std::string_view bytes, std::uint64_t size) {
    if (bytes.size() != size) return ::testing::AssertionFailure() << bytes.size() << " bytes, not " << size;
    const std::uint64_t middle = size / 2;
    const std::uint64_t tail = size - MARK_TAIL.size();
    if (bytes.substr(0, MARK_HEAD.size()) != MARK_HEAD || bytes.substr(middle, MARK_MIDDLE.size()) != MARK_MIDDLE ||
        bytes.substr(tail) != MARK_TAIL) {
        return ::testing::AssertionFailure() << "a mark is missing";
    }
    const auto zeros = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\0'));
    const std::uint64_t marks = MARK_HEAD.size() + MARK_MIDDLE.size() + MARK_TAIL.size();
    if (zeros != size - marks) return ::testing::AssertionFailure() << zeros << " zeros, not " << size - marks;
    return ::testing::AssertionSuccess();
}

}  // namespace qsp::test
