// A call of the page as a window backend hands it on: to the command road
// (CommandCall) or to the shell's own commands (ShellCommandCall), with the
// responder through which its one answer goes back, and the shell's plain
// rejection texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app_permissions.hpp"
#include "platform/shell.hpp"
#include "state/json.hpp"

namespace qsp {

class EventListeners;

// How the one answer of a call goes back to the page.
struct Responder {
    // The resolution: a JSON text.
    std::function<void(std::string json)> resolve;
    // The rejection: the text of a JSON string (a CommandError's JSON text or
    // one of the shell's plain texts).
    std::function<void(std::string text)> reject;
};

// The resolution of a call without a result.
inline constexpr const char* JSON_NULL = "null";

// Sends one side of a call's answer (resolve or reject); an unset side, or
// one that throws because the page is gone, is passed over without a word.
void send_answer(const std::function<void(std::string)>& side, std::string text);

struct BytesPayload {
    std::vector<unsigned char> bytes;
};

// A call of one of the program's commands.
struct CommandCall {
    std::string name;
    // The JSON object of arguments, or a raw byte payload.
    std::variant<Json, BytesPayload> args = Json::object();
    // The application handle: the shell the call came from.
    std::shared_ptr<Shell> shell;
    Responder responder;
};

// Takes a call of the program's commands: true when the name is known (the
// call is then answered later), false otherwise (the backend rejects it with
// command_not_found_text). Called on the event-loop thread; never blocks.
using CommandHandler = std::function<bool(CommandCall call)>;

// A call of one of the shell's own commands (the page's event listeners and
// the URL opener), granted to the page of one window. Handled on the
// event-loop thread.
struct ShellCommandCall {
    std::string name;
    // The call's argument value as the page sent it (any JSON value).
    Json args;
    // The label of the calling window.
    std::string window;
    // The shell's event listeners; events reach the pages through them.
    EventListeners& listeners;
    // The page's permissions: the URL opener's address scope.
    const PermissionTable& permissions;
    Responder responder;
};

// Runs a shell command: true when the name has a body (the call is then
// answered), false otherwise (the backend rejects it with
// command_not_found_text).
using ShellCommandHandler = std::function<bool(const ShellCommandCall& call)>;

// "Command {name} not found": the rejection of a name that no handler takes.
std::string command_not_found_text(std::string_view name);

// "invalid args `{key}` for command `{command}`: {detail}": the rejection of
// a call whose argument `key` is missing or cannot be read, of the program's
// commands and of the shell's own alike.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);

}  // namespace qsp
