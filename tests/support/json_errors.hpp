// What a document reader throws, for tests of the reading rules.
#pragma once

#include <string>

#include "state/json.hpp"

namespace qsp::test {

// Each namespace holds one `error_of(parse, text)`, so that a test file names
// the form it checks with a using-declaration.

namespace json_what {

// The message of the JsonError that parse(text) throws (with its position),
// or "<no error>".
template <class F>
std::string error_of(F&& parse, const std::string& text) {
    try {
        parse(text);
    } catch (const JsonError& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace json_what

namespace reader_message {

// The reader's own message of the JsonError that parse(text) throws, or
// "<no error>".
template <class F>
std::string error_of(F&& parse, const std::string& text) {
    try {
        parse(text);
    } catch (const JsonError& e) {
        return e.reader_message();
    }
    return "<no error>";
}

}  // namespace reader_message

}  // namespace qsp::test
