// One line on the standard error stream for a failure that is ignored.
#pragma once

#include <cstdio>
#include <string>

namespace qsp {

// Writes the text and a line feed in one call, so that lines from several
// threads do not interleave.
inline void print_diagnostic(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace qsp
