// Shared by the fuzz targets: stopping on a broken check (libFuzzer keeps
// the input), and the check that a refusal's message is one the reader
// gives.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/unicode.hpp"

namespace qsp::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s\ndetail: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The same with the input shown as text.
[[noreturn]] inline void fail(const char* what, std::string_view input, std::string_view detail) {
    std::fprintf(stderr, "%s\ninput: %.*s\ndetail: %.*s\n", what, static_cast<int>(input.size()), input.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// Whether `message` is one of `fixed` or begins with one of `prefixes`.
inline bool one_of(std::string_view message, std::initializer_list<std::string_view> fixed,
                   std::initializer_list<std::string_view> prefixes = {}) {
    for (std::string_view f : fixed)
        if (message == f) return true;
    for (std::string_view p : prefixes)
        if (message.starts_with(p)) return true;
    return false;
}

// A refusal's message is one the reader gives (`known`), in UTF-8: it
// becomes JSON text in a reply.
inline void check_refusal_message(const std::string& message, bool known, std::string_view input) {
    if (!known) fail("unknown message", input, message);
    if (!utf8_is_valid(message)) fail("message is not UTF-8", input, message);
}

}  // namespace qsp::fuzz
