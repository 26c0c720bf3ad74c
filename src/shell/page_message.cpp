/*
 * Checks how deeply a posted call nests with one flat pass over its characters, before nlohmann's
 * non-throwing parser builds any tree, then takes the string "cmd" and the "args" value out of the
 * object.
 */
#include "shell/page_message.hpp"

namespace qsp {

std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    // Characters inside strings are skipped, and an escaped quote does not end a string:
    // {"a":"[\"["} counts depth 1.
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > deepest) {
                    deepest = depth;
                    if (deepest > stop_after) return deepest;
                }
                break;
            case ']':
            case '}':
                // A surplus closing bracket cannot push the depth below zero, so "]]{" still
                // counts 1.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return deepest;
}

bool read_page_message(std::string_view text, PageMessage& out, std::string& error) {
    // The message object is one level above its arguments.
    if (json_nesting_depth(text, MAX_CALL_ARGS_DEPTH + 1) > MAX_CALL_ARGS_DEPTH + 1) {
        error = "invalid message: nested deeper than " + std::to_string(MAX_CALL_ARGS_DEPTH) + " levels";
        return false;
    }
    // With exceptions off, a text that is not JSON yields a discarded value, checked below instead
    // of thrown.
    auto msg = nlohmann::ordered_json::parse(text, nullptr, false);
    // A top-level array, number or discarded value has no "cmd" to look up and gets the same
    // "invalid message".
    auto cmd = msg.is_object() ? msg.find("cmd") : msg.end();
    if (msg.is_discarded() || cmd == msg.end() || !cmd->is_string()) {
        error = "invalid message";
        return false;
    }
    out.cmd = cmd->get<std::string>();
    auto args = msg.find("args");
    // The args value is kept as it was sent, of any JSON type; only a missing one becomes an empty
    // object.
    out.args = args == msg.end() ? nlohmann::ordered_json::object() : std::move(*args);
    return true;
}

}  // namespace qsp
