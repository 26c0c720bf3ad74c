/*
 * Starts the desktop program. run_app registers the shell's handlers on a builder, builds the
 * application context on a thread with its own stack, builds the shell, runs its event loop, and
 * ends the process with the loop's code through stop. setup_app and apply_window_theme give the
 * main window the saved or chosen theme. focus_main_window brings that window forward when the
 * program is started again.
 */
#include "lib/app_run.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "app_update/update_commands.hpp"
#include "app/app_context.hpp"
#include "base/error.hpp"
#include "lib/commands.hpp"
#include "lib/shell_commands.hpp"
#include "platform/single_instance.hpp"
#include "platform/stack_thread.hpp"
#include "shell/desktop_backend.hpp"
#include "state/settings.hpp"

#ifdef QSP_TEST_HOOKS
#include "shell/startup_marks.hpp"
#endif

namespace qsp {

namespace {

[[noreturn]] void stop(int code) {
    // Streams are flushed here because std::_Exit runs no exit handlers and need not flush
    // buffered output.
    std::fflush(stdout);
    std::fflush(stderr);
    // The worker pool may still hold running tasks; end here without
    // waiting for them.
    std::_Exit(code);
}

}  // namespace

void setup_app(DesktopShell& app) {
    Theme theme = Theme::System;
    try {
        theme = load_settings().theme;
    } catch (...) {
        // Unreadable settings: the window follows the system; nothing is said.
    }
    apply_window_theme(app, theme);
}

void apply_window_theme(DesktopShell& app, Theme theme) {
    // Returns quietly without a main window; a refused theme request is ignored too.
    if (!app.has_window(MAIN_WINDOW_LABEL)) return;
    (void)app.set_window_theme(MAIN_WINDOW_LABEL, theme);
}

void focus_main_window(DesktopShell& app, const std::vector<std::string>&, const std::string&) {
    if (!app.has_window(MAIN_WINDOW_LABEL)) return;
    // Each request is made even when the one before it was refused.
    (void)app.unminimize_window(MAIN_WINDOW_LABEL);
    (void)app.show_window(MAIN_WINDOW_LABEL);
    (void)app.focus_window(MAIN_WINDOW_LABEL);
}

namespace {

#ifdef QSP_TEST_HOOKS
// Test builds only: the window tests point the self-update at their own feed
// and key.
std::string test_override(const char* name, std::string value) {
    // An unset or empty variable keeps the given value.
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) : value;
}
#endif

std::string update_feed_url() {
#ifdef QSP_TEST_HOOKS
    return test_override("QSP_TEST_UPDATE_FEED", UPDATE_FEED_URL);
#else
    return UPDATE_FEED_URL;
#endif
}

}  // namespace

void run_app() {
#ifdef QSP_TEST_HOOKS
    startup_marks::mark("main");
#endif
    ShellBuilder builder;
    // A later start hands its arguments and working folder here, and this instance only brings its
    // main window forward.
    builder.single_instance(
        [](DesktopShell& app, std::vector<std::string> args, std::string cwd) { focus_main_window(app, args, cwd); });
    builder.url_opener();
    builder.updater(update_feed_url());
    builder.setup([](DesktopShell& app) { setup_app(app); });
    builder.invoke_handler([](CommandCall call) { return dispatch_command(std::move(call)); });
    builder.shell_command_handler([](const ShellCommandCall& call) { return run_shell_command(call); });
    builder.theme_applier([](DesktopShell& app, Theme theme) { apply_window_theme(app, theme); });

    std::optional<AppContext> context;
    try {
        // An exception thrown while the context is built comes back as `failure`; being unable to
        // start the thread at all is thrown as an Error instead. Both end the program with code
        // 101.
        std::exception_ptr failure = run_on_thread_with_stack(
            CONTEXT_STACK_SIZE, [&context] { context = build_app_context(embedded_page_assets()); });
        if (failure) {
            std::cerr << "the generated application context failed during its creation" << std::endl;
            stop(101);
        }
    } catch (const Error& e) {
        std::cerr << "unable to create thread with 8MiB stack: " << e.full() << std::endl;
        stop(101);
    }

#ifdef QSP_TEST_HOOKS
    startup_marks::mark("context built");
    // This runs after the context exists, so a test key replaces the embedded one.
    context->config.updater.pubkey = test_override("QSP_TEST_UPDATE_KEY", context->config.updater.pubkey);
#endif

    std::shared_ptr<DesktopBackend> shell;
    try {
        // The context is moved into the shell, so it must not be used after this line.
        shell = builder.build(std::move(*context), current_start());
    } catch (const std::exception& e) {
        std::cerr << "error while running Quelm Sadrin Plugins: " << e.what() << std::endl;
        stop(101);
    }
    if (!shell) stop(0);  // a second start: the running instance has its arguments
#ifdef QSP_TEST_HOOKS
    startup_marks::mark("shell built");
#endif
    // Blocks until the event loop ends; its code becomes the process's exit code.
    int code = shell->run();
#ifdef QSP_TEST_HOOKS
    std::cerr << "event loop ended with exit code " << code << std::endl;
#endif
    stop(code);
}

}  // namespace qsp
