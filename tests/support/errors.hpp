// What a call throws, for tests that check failure messages.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace qsp::test {

// The whole message chain (Error::full) of the Error that f() throws, or
// `none` when it throws nothing.
template <class F>
std::string error_of(F&& f, const std::string& none = "<no error>") {
    try {
        f();
    } catch (const Error& e) {
        return e.full();
    }
    return none;
}

// The messages of the Error that f() throws, outermost first; empty when it
// throws nothing.
template <class F>
std::vector<std::string> chain_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.chain();
    }
    return {};
}

}  // namespace qsp::test
