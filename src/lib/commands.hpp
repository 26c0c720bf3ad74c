// The command road: a page call by name, decoded and run as a task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/shell.hpp"
#include "state/json.hpp"

namespace qsp {

// How the one answer of a call goes back to the page.
struct Responder {
    // The resolution: a JSON text.
    std::function<void(std::string json)> resolve;
    // The rejection: the text of a JSON string (a CommandError's JSON text or
    // one of the shell's plain texts).
    std::function<void(std::string text)> reject;
};

struct BytesPayload {
    std::vector<unsigned char> bytes;
};

struct CommandCall {
    std::string name;
    // The JSON object of arguments, or a raw byte payload.
    std::variant<Json, BytesPayload> args = Json::object();
    // The application handle: the shell the call came from.
    std::shared_ptr<Shell> shell;
    Responder responder;
};

// Starts the command as a task and returns true, or returns false for a
// name that is not in the table (the shell then rejects the call with
// "Command {} not found"). Never blocks.
bool dispatch_command(CommandCall call);

// The shell's rejection text for an unknown command name.
std::string command_not_found_text(const std::string& name);

}  // namespace qsp
