/*
 * Helpers shared by the window backends: sending one side of an answer while swallowing any
 * exception, and building the shell's two fixed rejection texts.
 */
#include "shell/page_call.hpp"

#include <utility>

namespace qsp {

void send_answer(const std::function<void(std::string)>& side, std::string text) {
    try {
        if (side) side(std::move(text));
    } catch (...) {
        // The page is gone; nothing is left to tell.
    }
}

std::string command_not_found_text(std::string_view name) {
    std::string text = "Command ";
    text += name;
    text += " not found";
    return text;
}

// For example key "url", command "opener.open_url" and detail "missing" give: invalid args `url`
// for command `opener.open_url`: missing.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += detail;
    return text;
}

}  // namespace qsp
