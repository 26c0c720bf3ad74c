// A shell without a window, for tests and the command-line driver: it keeps
// what the core asked of it and can print it as JSON lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace qsp {

class HeadlessShell : public Shell {
public:
    struct Event {
        std::string name;
        std::string payload_json;
    };

    // With print_to_stdout, every event is printed at once as one line
    // {"event":"<name>","payload":<payload>}, a theme change as
    // {"windowTheme":"<word>"}, an opened address as {"openUrl":"<url>"} and
    // an exit request as {"exit":<code>}. `updater` is the state of the
    // updater add-on (none: built without it).
    explicit HeadlessShell(bool print_to_stdout = false, std::optional<UpdaterSettings> updater = std::nullopt);

    void emit(std::string_view event, std::string payload_json) override;
    void apply_window_theme(Theme theme) override;
    // Records (and prints) the address; nothing is started.
    void open_url(const std::string& url) override;
    std::optional<UpdaterSettings> updater() const override;
    // Records (and prints) the exit code, wakes wait_for_exit(), calls the
    // exit handler, and then holds the calling thread for good: whoever owns
    // the shell ends the program.
    [[noreturn]] void exit_process(int code) override;

    // Called once, on the thread that asked to exit, with the code.
    void set_exit_handler(std::function<void(int code)> handler);
    // The exit code asked for, once it was asked for.
    std::optional<int> exit_code() const;
    // Waits at most `limit` for an exit request; its code, or none.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) const;

    std::vector<Event> events() const;
    std::vector<Theme> themes() const;
    std::vector<std::string> opened_urls() const;

private:
    void print_line(const std::string& line);

    const bool print_;
    const std::optional<UpdaterSettings> updater_;
    mutable std::mutex mutex_;
    mutable std::condition_variable exit_cv_;
    std::vector<Event> events_;
    std::vector<Theme> themes_;
    std::vector<std::string> urls_;
    std::optional<int> exit_code_;
    std::function<void(int)> exit_handler_;
};

}  // namespace qsp
