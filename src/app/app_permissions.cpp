/*
 * Holds the page's permission rules and applies them. default_permissions fills the table, and
 * route_call checks a command against it. A command not listed as a shell command is dispatched to
 * the program; a listed one needs a grant with the same name and exact window label that also fits
 * the local flag. opener_scope_allows checks deny patterns before allow patterns, using
 * glob_match.
 */
#include "app/app_permissions.hpp"

#include <algorithm>

namespace qsp {

PermissionTable default_permissions() {
    PermissionTable t;
    const char* granted[] = {
        "event.listen", "event.unlisten", "event.emit", "event.emit_to", "opener.open_url", "opener.reveal_item_in_dir",
    };
    const char* refused[] = {
        "opener.open_path", "updater.check", "updater.download", "updater.install", "updater.download_and_install",
    };
    // Each granted command is both listed and granted, for the window "main" on local pages only.
    for (const char* c : granted) {
        t.shell_commands.emplace_back(c);
        t.grants.push_back(PermissionGrant{c, "main", true});
    }
    // Refused commands are listed without a grant, so route_call returns NotAllowed for them
    // instead of Dispatch.
    for (const char* c : refused) t.shell_commands.emplace_back(c);
    t.opener_allow = {"mailto:*", "tel:*", "http://*", "https://*"};
    return t;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with backtracking to the last "*".
    size_t p = 0, s = 0, star = std::string_view::npos, mark = 0;
    while (s < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = s;
        } else if (p < pattern.size() && pattern[p] == text[s]) {
            ++p;
            ++s;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            s = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

CallRoute route_call(const PermissionTable& table, std::string_view command, std::string_view window_label,
                     bool local) {
    bool is_shell =
        std::find(table.shell_commands.begin(), table.shell_commands.end(), command) != table.shell_commands.end();
    if (!is_shell) return CallRoute::Dispatch;
    for (const PermissionGrant& g : table.grants) {
        // The window label is compared exactly, not as a glob. A non-local caller passes only
        // grants with local_only false, and the default table has none.
        if (g.command == command && g.window_pattern == window_label && (local || !g.local_only)) {
            return CallRoute::Allowed;
        }
    }
    return CallRoute::NotAllowed;
}

bool opener_scope_allows(const PermissionTable& table, std::string_view url) {
    // Deny patterns win over allow patterns. An address matching no allow pattern is refused.
    for (const std::string& d : table.opener_deny) {
        if (glob_match(d, url)) return false;
    }
    for (const std::string& a : table.opener_allow) {
        if (glob_match(a, url)) return true;
    }
    return false;
}

std::string command_not_allowed_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed";
}

std::string url_not_allowed_text(std::string_view url) { return "Not allowed to open url " + std::string(url); }

}  // namespace qsp
