// The command table and the road of a call: match the name, start a task,
// decode the arguments, run the body, answer once.
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "activity/activity_log.hpp"
#include "app_update/update_commands.hpp"
#include "catalog/dashboard.hpp"
#include "catalog/plugin_commands.hpp"
#include "installer/plugin_actions.hpp"
#include "lib/command_error.hpp"
#include "lib/commands.hpp"
#include "lib/settings_commands.hpp"
#include "platform/worker_pool.hpp"

namespace qsp {

namespace {

// An argument that could not be decoded, or a result that could not be
// written as JSON: holds the whole plain rejection text.
struct PlainRejection {
    std::string text;
};

// The compact JSON text of a body's result.
template <class T>
std::string reply(const T& result) {
    try {
        return to_compact_json(Json(result));
    } catch (const Json::exception& e) {
        throw PlainRejection{e.what()};
    }
}

// Decodes the argument `key` of the call with one of the argument decoders.
// Arguments are read in the order of the command's row; the first failure
// ends the call before its body runs.
template <class Decoder>
auto arg(const CommandCall& call, std::string_view key, Decoder decode) {
    if (std::holds_alternative<BytesPayload>(call.args)) {
        std::string detail = "command " + call.name + " expected a value for key ";
        detail += key;
        detail += " but the IPC call used a bytes payload";
        throw PlainRejection{invalid_args_text(key, call.name, detail)};
    }
    try {
        return decode(std::get<Json>(call.args), call.name, key);
    } catch (const Error& e) {
        throw PlainRejection{invalid_args_text(key, call.name, e.full())};
    }
}

// Stands in for the application handle when a call comes without one.
class NoWindowShell : public Shell {
public:
    void emit(std::string_view, std::string) override {}
    void apply_window_theme(Theme) override {}
    void open_url(const std::string&) override { throw Error("No application handle to open an address"); }
    [[noreturn]] void exit_process(int code) override { std::exit(code); }
};

Shell& app_handle(const CommandCall& call) {
    static NoWindowShell none;
    return call.shell ? *call.shell : none;
}

// One row per command: its name as the page sends it, the area word of its
// failures (empty for bodies that never fail), and the body, which decodes
// its arguments with arg() in the order of its row and returns the compact
// JSON text of its result (reply(), or JSON_NULL when it has none).
struct CommandRow {
    std::string_view name;
    std::string_view area;
    std::string (*run)(const CommandCall& call);
};

const CommandRow COMMANDS[] = {
    {"dashboard_state", "catalog",
     [](const CommandCall&) -> std::string {
         // Its rejection also names the catalog address and channel in use.
         try {
             return reply(dashboard_state());
         } catch (const Error& e) {
             throw PlainRejection{dashboard_error_json(e)};
         }
     }},
    {"plugin_versions", "versions",
     [](const CommandCall& call) -> std::string {
         return reply(plugin_versions(arg(call, "pluginId", decode_string_arg)));
     }},
    {"open_release_notes", "release_notes",
     [](const CommandCall& call) -> std::string {
         std::string plugin_id = arg(call, "pluginId", decode_string_arg);
         open_release_notes(app_handle(call), plugin_id);
         return JSON_NULL;
     }},
    {"apply_plugin_action", "plugin_action",
     [](const CommandCall& call) -> std::string {
         std::string plugin_id = arg(call, "pluginId", decode_string_arg);
         std::string action = arg(call, "action", decode_string_arg);
         OptString version = arg(call, "version", decode_optional_string_arg);
         // The reporter keeps the handle for the action's events.
         std::shared_ptr<Shell> app =
             call.shell ? call.shell : std::shared_ptr<Shell>(std::shared_ptr<Shell>(), &app_handle(call));
         return reply(apply_plugin_action(std::move(app), plugin_id, action, version));
     }},
    {"activity_log", "activity", [](const CommandCall&) -> std::string { return activity_log_command(); }},
    {"set_catalog_url", "settings",
     [](const CommandCall& call) -> std::string {
         set_catalog_url(arg(call, "url", decode_optional_string_arg));
         return JSON_NULL;
     }},
    {"set_channel", "settings",
     [](const CommandCall& call) -> std::string {
         set_channel(arg(call, "channel", parse_channel_arg));
         return JSON_NULL;
     }},
    {"preferences", "", [](const CommandCall&) -> std::string { return reply(preferences()); }},
    {"set_theme", "settings",
     [](const CommandCall& call) -> std::string {
         set_theme(app_handle(call), arg(call, "theme", parse_theme_arg));
         return JSON_NULL;
     }},
    {"set_developer_mode", "settings",
     [](const CommandCall& call) -> std::string {
         set_developer_mode(arg(call, "enabled", decode_bool_arg));
         return JSON_NULL;
     }},
    {"app_update_status", "",
     [](const CommandCall& call) -> std::string { return reply(app_update_status(app_handle(call))); }},
    {"install_app_update", "",
     [](const CommandCall& call) -> std::string {
         std::optional<InstallAppUpdateResult> result = install_app_update(app_handle(call));
         // A started installer ends the program; it never answers.
         if (!result) app_handle(call).exit_process(0);
         return reply(*result);
     }},
};

const CommandRow* find_command(const std::string& name) {
    for (const CommandRow& row : COMMANDS) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

std::string rejection_of(const CommandRow& row, const Error& error) {
    return command_error_to_json(command_error_from(row.area, error));
}

// The task of one call. Every path answers exactly once.
void run_command(const CommandRow& row, const CommandCall& call) {
    std::string result;
    try {
        result = row.run(call);
    } catch (const PlainRejection& e) {
        send_answer(call.responder.reject, e.text);
        return;
    } catch (const Error& e) {
        send_answer(call.responder.reject, rejection_of(row, e));
        return;
    } catch (const std::exception& e) {
        // A failure that did not come as an Error still answers the page.
        send_answer(call.responder.reject, rejection_of(row, Error(e.what())));
        return;
    } catch (...) {
        send_answer(call.responder.reject, rejection_of(row, Error("unexpected failure")));
        return;
    }
    send_answer(call.responder.resolve, std::move(result));
}

}  // namespace

bool dispatch_command(CommandCall call) {
    const CommandRow* row = find_command(call.name);
    if (row == nullptr) return false;
    auto owned = std::make_shared<CommandCall>(std::move(call));
    WorkerPool::global().spawn([row, owned] { run_command(*row, *owned); });
    return true;
}

}  // namespace qsp
