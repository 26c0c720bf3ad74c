// The page's permissions: which of the shell's own commands a page may call,
// and which addresses the URL opener accepts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qsp {

// One granted shell command.
struct PermissionGrant {
    std::string command;         // "event.listen"
    std::string window_pattern;  // an exact window label: "main"
    bool local_only = true;      // only pages served from the program's files
};

struct PermissionTable {
    // Every name that is one of the shell's own commands (granted or not).
    std::vector<std::string> shell_commands;
    std::vector<PermissionGrant> grants;
    // The URL opener's address scope ("*" is any run of characters).
    std::vector<std::string> opener_allow;
    std::vector<std::string> opener_deny;
};

// The table compiled into the program: the event and URL-opener commands for
// the window "main" on local pages; open_path and the updater known but not
// granted.
PermissionTable default_permissions();

enum class CallRoute {
    Dispatch,    // a program command: goes to dispatch_command
    Allowed,     // a shell command that is granted
    NotAllowed,  // a shell command that is refused
};

// How a call of `command` from the window `window_label` is routed; `local`
// says whether the calling page was served from the program's own files.
CallRoute route_call(const PermissionTable& table, std::string_view command, std::string_view window_label, bool local);

// Whether the URL opener may open this address.
bool opener_scope_allows(const PermissionTable& table, std::string_view url);

// Whole-text match where "*" stands for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

// The shell's refusal of a command that is not granted.
std::string command_not_allowed_text(std::string_view command);
// The opener's refusal of an address outside its scope.
std::string url_not_allowed_text(std::string_view url);

}  // namespace qsp
