/*
 * Keeps, in vectors under one mutex, every event, window theme, opened address and exit code that
 * the core asks of a shell without a window, and with printing on writes each as a JSON line while
 * that mutex is held. The accessors return copies taken under the same lock, so a test can read
 * them while other threads go on adding. exit_process stores the first code, wakes wait_for_exit
 * through the condition variable, runs the exit handler outside the lock and then parks the
 * calling thread.
 */
#include "shell/headless_shell.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <thread>

namespace qsp {

namespace {

// An indent of -1 gives one line, and ensure_ascii false keeps UTF-8 as it is; for example the
// text a"b becomes "a\"b", with its quotes.
std::string json_quoted(std::string_view text) {
    // Texts that are not UTF-8 are written with replacement characters
    // rather than failing the line.
    return nlohmann::ordered_json(std::string(text))
        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

HeadlessShell::HeadlessShell(bool print_to_stdout, std::optional<UpdaterSettings> updater)
    : print_(print_to_stdout), updater_(std::move(updater)) {}

void HeadlessShell::print_line(const std::string& line) {
    // Called with mutex_ held, so lines from several threads never interleave.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void HeadlessShell::emit(std::string_view event, std::string payload_json) {
    std::lock_guard lock(mutex_);
    if (print_) {
        print_line("{\"event\":" + json_quoted(event) +
                   ",\"payload\":" + (payload_json.empty() ? std::string("null") : payload_json) + "}");
    }
    events_.push_back({std::string(event), std::move(payload_json)});
}

void HeadlessShell::apply_window_theme(Theme theme) {
    std::lock_guard lock(mutex_);
    if (print_) print_line(std::string("{\"windowTheme\":\"") + to_word(theme) + "\"}");
    themes_.push_back(theme);
}

void HeadlessShell::open_url(const std::string& url) {
    std::lock_guard lock(mutex_);
    if (print_) print_line("{\"openUrl\":" + json_quoted(url) + "}");
    urls_.push_back(url);
}

std::optional<UpdaterSettings> HeadlessShell::updater() const { return updater_; }

void HeadlessShell::exit_process(int code) {
    std::function<void(int)> handler;
    {
        std::lock_guard lock(mutex_);
        if (print_) print_line("{\"exit\":" + std::to_string(code) + "}");
        // Only the first request keeps its code and takes the handler; a later call still prints
        // its line, but exit_code_ stays at the first code and no handler runs.
        if (!exit_code_) {
            exit_code_ = code;
            handler = std::move(exit_handler_);
        }
    }
    exit_cv_.notify_all();
    // Called after the lock is released, so the handler may call exit_code() or the other
    // accessors without waiting on a mutex this thread already holds.
    if (handler) handler(code);
    // The caller must not go on to answer its command.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void HeadlessShell::set_exit_handler(std::function<void(int code)> handler) {
    std::lock_guard lock(mutex_);
    exit_handler_ = std::move(handler);
}

std::optional<int> HeadlessShell::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

std::optional<int> HeadlessShell::wait_for_exit(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate makes a spurious wake-up wait again; when `limit` passes with no request,
    // exit_code_ is still empty and none is returned.
    exit_cv_.wait_for(lock, limit, [this] { return exit_code_.has_value(); });
    return exit_code_;
}

std::vector<HeadlessShell::Event> HeadlessShell::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<Theme> HeadlessShell::themes() const {
    std::lock_guard lock(mutex_);
    return themes_;
}

std::vector<std::string> HeadlessShell::opened_urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
}

}  // namespace qsp
