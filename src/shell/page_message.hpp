// One call as the page posts it to the window backend: the JSON text
// {"cmd": name, "args": value}. Read here, outside any backend, so that every
// backend refuses the same messages with the same answers.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace qsp {

// The deepest nesting of arrays and objects that a call's arguments may
// have (the argument object itself is level 1). A deeper message is refused
// before any tree is built from it, since copying, printing or comparing a
// JSON tree recurses once per level.
inline constexpr std::size_t MAX_CALL_ARGS_DEPTH = 128;

struct PageMessage {
    std::string cmd;
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
};

// The deepest nesting of arrays and objects in a JSON text, counted without
// recursion; brackets inside strings do not count. Stops counting once the
// depth passes `stop_after` (the result is then stop_after + 1). The text
// need not be valid JSON.
std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after);

// Reads one message. On success fills `out` and returns true; otherwise
// returns false with `error` holding the rejection text of the call:
// "invalid message" for a text that is not an object with a string "cmd",
// or "invalid message: nested deeper than 128 levels" for arguments nested
// deeper than MAX_CALL_ARGS_DEPTH. A missing "args" gives an empty object.
bool read_page_message(std::string_view text, PageMessage& out, std::string& error);

}  // namespace qsp
