// qsp-invoke: runs one command through the real command road without a
// window, against the real data folder.
//
//   qsp-invoke <command> [<json-args> | --bytes]
//
// Prints every event the command emits as one JSON line while it runs, then
// the answer as one line: "resolve <json>" or "reject <text>". The exit code
// is 0 for every answer; 2 for a wrong command line or arguments that are not
// JSON. A command that ends the program (install_app_update once the
// installer started) prints {"exit":<code>} instead of an answer and the
// driver ends with that code.
//
// The updater add-on has the program's compiled-in settings; as a test tool,
// the driver takes another release feed from QSP_TEST_UPDATE_FEED and another
// update-signing key (base64 of the public-key file) from QSP_TEST_UPDATE_KEY.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app_update/update_commands.hpp"
#include "app/app_context.hpp"
#include "lib/commands.hpp"
#include "shell/headless_shell.hpp"

namespace {

int usage() {
    std::cerr << "usage: qsp-invoke <command> [<json-args> | --bytes]\n"
                 "  <json-args>  the JSON arguments of the call (default {})\n"
                 "  --bytes      send an empty byte payload instead of JSON arguments\n";
    return 2;
}

std::string env_or(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

void print_answer(const std::string& kind, const std::string& text) {
    std::string line = kind + " " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return usage();
    const std::string name = argv[1];
    if (name == "-h" || name == "--help") {
        usage();
        return 0;
    }

    qsp::CommandCall call;
    call.name = name;
    if (argc == 3) {
        const std::string args = argv[2];
        if (args == "--bytes") {
            call.args = qsp::BytesPayload{};
        } else {
            try {
                call.args = qsp::Json::parse(args);
            } catch (const std::exception& e) {
                std::cerr << "qsp-invoke: the arguments are not JSON: " << e.what() << "\n";
                return 2;
            }
        }
    }

    qsp::UpdaterSettings updater = qsp::updater_settings(qsp::build_app_config(), qsp::UPDATE_FEED_URL);
    updater.feed_url = env_or("QSP_TEST_UPDATE_FEED", updater.feed_url);
    updater.public_key = env_or("QSP_TEST_UPDATE_KEY", updater.public_key);
    auto shell = std::make_shared<qsp::HeadlessShell>(/*print_to_stdout=*/true, updater);
    call.shell = shell;

    std::mutex mutex;
    std::condition_variable answered_cv;
    bool answered = false;
    std::optional<int> exit_code;
    shell->set_exit_handler([&](int code) {
        std::lock_guard lock(mutex);
        exit_code = code;
        answered_cv.notify_all();
    });
    auto answer = [&](const std::string& kind, const std::string& text) {
        std::lock_guard lock(mutex);
        if (answered) return;
        print_answer(kind, text);
        answered = true;
        answered_cv.notify_all();
    };
    call.responder.resolve = [&](std::string json) { answer("resolve", json); };
    call.responder.reject = [&](std::string text) { answer("reject", text); };

    if (!qsp::dispatch_command(std::move(call))) {
        print_answer("reject", qsp::command_not_found_text(name));
        return 0;
    }
    std::unique_lock lock(mutex);
    answered_cv.wait(lock, [&] { return answered || exit_code.has_value(); });
    return exit_code.value_or(0);
}
