// The table of the shell's own commands, like the command table: one row
// per name, each body reading its arguments in order and answering once.
#include "lib/shell_commands.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_permissions.hpp"
#include "base/error.hpp"
#include "platform/url_opener.hpp"
#include "shell/event_listeners.hpp"

namespace qsp {

namespace {

// Ends a call with this rejection text.
struct Rejection {
    std::string text;
};

[[noreturn]] void reject_arg(const ShellCommandCall& call, std::string_view key, std::string_view detail) {
    throw Rejection{invalid_args_text(key, call.name, detail)};
}

std::string missing_key(std::string_view key) { return "missing required key " + std::string(key); }

// The member `key` of the argument object; nullptr when there is none.
const Json* member(const ShellCommandCall& call, std::string_view key) {
    if (!call.args.is_object()) return nullptr;
    auto it = call.args.find(key);
    return it == call.args.end() ? nullptr : &*it;
}

std::string string_arg(const ShellCommandCall& call, std::string_view key) {
    const Json* v = member(call, key);
    if (v == nullptr) reject_arg(call, key, missing_key(key));
    if (!v->is_string()) reject_arg(call, key, "expected a string");
    return v->get<std::string>();
}

// An integer member; a missing one and one of another type read alike.
std::int64_t integer_arg(const ShellCommandCall& call, std::string_view key) {
    const Json* v = member(call, key);
    if (v == nullptr || !v->is_number_integer()) reject_arg(call, key, missing_key(key));
    return v->get<std::int64_t>();
}

// ASCII letters and digits and `-`, `/`, `:`, `_`, whatever the locale.
bool valid_event_name(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!(alnum || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    }
    return true;
}

// The event name of listen and emit: a text of the allowed characters.
std::string event_arg(const ShellCommandCall& call) {
    std::string event = string_arg(call, "event");
    if (!valid_event_name(event)) {
        reject_arg(call, "event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    }
    return event;
}

// The payload of an event as compact JSON; an absent one is null.
std::string payload_arg(const ShellCommandCall& call) {
    const Json* p = member(call, "payload");
    return p == nullptr ? JSON_NULL : p->dump();
}

// A target of emit_to: a window label, or {kind, label}; kind "Any" is
// every window.
bool target_matches(const Json& target, const std::string& label) {
    if (target.is_string()) return target.get<std::string>() == label;
    if (target.is_object()) {
        auto kind = target.find("kind");
        if (kind != target.end() && kind->is_string() && kind->get<std::string>() == "Any") return true;
        auto l = target.find("label");
        return l != target.end() && l->is_string() && l->get<std::string>() == label;
    }
    return false;
}

// The paths of reveal_item_in_dir: the strings of `paths`, or `path`.
std::vector<std::string> paths_arg(const ShellCommandCall& call) {
    std::vector<std::string> paths;
    const Json* many = member(call, "paths");
    const Json* one = member(call, "path");
    if (many != nullptr && many->is_array()) {
        for (const Json& p : *many) {
            if (p.is_string()) paths.push_back(p.get<std::string>());
        }
    } else if (one != nullptr && one->is_string()) {
        paths.push_back(one->get<std::string>());
    }
    if (paths.empty()) reject_arg(call, "paths", missing_key("paths"));
    return paths;
}

// One row per command: its name as the page sends it; the body, which reads
// its arguments in order and returns the JSON text of its answer; and what
// follows the answer, if anything.
struct ShellCommandRow {
    std::string_view name;
    std::string (*run)(const ShellCommandCall& call);
    void (*after_answer)(const ShellCommandCall& call) = nullptr;
};

const ShellCommandRow SHELL_COMMANDS[] = {
    {"event.listen",
     [](const ShellCommandCall& call) -> std::string {
         std::string event = event_arg(call);
         std::int64_t handler = integer_arg(call, "handler");
         return std::to_string(call.listeners.listen(call.window, event, handler));
     },
     // The events kept for this name follow the answer.
     [](const ShellCommandCall& call) { call.listeners.deliver_kept(call.window, event_arg(call)); }},
    {"event.unlisten",
     [](const ShellCommandCall& call) -> std::string {
         std::string event = string_arg(call, "event");
         std::int64_t id = integer_arg(call, "id");
         call.listeners.unlisten(call.window, event, id);
         return JSON_NULL;
     }},
    {"event.emit",
     [](const ShellCommandCall& call) -> std::string {
         std::string event = event_arg(call);
         call.listeners.emit(event, payload_arg(call));
         return JSON_NULL;
     }},
    {"event.emit_to",
     [](const ShellCommandCall& call) -> std::string {
         std::string event = event_arg(call);
         std::string payload = payload_arg(call);
         const Json* target = member(call, "target");
         if (target == nullptr) reject_arg(call, "target", missing_key("target"));
         for (const std::string& label : call.listeners.windows()) {
             if (target_matches(*target, label)) call.listeners.emit_to(label, event, payload);
         }
         return JSON_NULL;
     }},
    {"opener.open_url",
     [](const ShellCommandCall& call) -> std::string {
         std::string url = string_arg(call, "url");
         const Json* with = member(call, "with");
         // The page never names a program to open an address with.
         if (!opener_scope_allows(call.permissions, url) || (with != nullptr && !with->is_null())) {
             throw Rejection{url_not_allowed_text(url)};
         }
         open_with_default_handler(url);
         return JSON_NULL;
     }},
    {"opener.reveal_item_in_dir",
     [](const ShellCommandCall& call) -> std::string {
         for (const std::string& path : paths_arg(call)) reveal_in_file_manager(path);
         return JSON_NULL;
     }},
};

const ShellCommandRow* find_shell_command(const std::string& name) {
    for (const ShellCommandRow& row : SHELL_COMMANDS) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

}  // namespace

bool run_shell_command(const ShellCommandCall& call) {
    const ShellCommandRow* row = find_shell_command(call.name);
    if (row == nullptr) return false;
    std::string result;
    try {
        result = row->run(call);
    } catch (const Rejection& e) {
        send_answer(call.responder.reject, e.text);
        return true;
    } catch (const Error& e) {
        send_answer(call.responder.reject, e.full());
        return true;
    } catch (const std::exception& e) {
        send_answer(call.responder.reject, e.what());
        return true;
    }
    send_answer(call.responder.resolve, std::move(result));
    if (row->after_answer) row->after_answer(call);
    return true;
}

}  // namespace qsp
