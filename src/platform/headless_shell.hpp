// A shell without a window, for tests and the command-line driver: it keeps
// what the core asked of it and can print it as JSON lines.
#pragma once

#include <mutex>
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
    // {"windowTheme":"<word>"} and an opened address as {"openUrl":"<url>"}.
    explicit HeadlessShell(bool print_to_stdout = false);

    void emit(std::string_view event, std::string payload_json) override;
    void apply_window_theme(Theme theme) override;
    // Records (and prints) the address; nothing is started.
    void open_url(const std::string& url) override;
    [[noreturn]] void exit_process(int code) override;

    std::vector<Event> events() const;
    std::vector<Theme> themes() const;
    std::vector<std::string> opened_urls() const;

private:
    void print_line(const std::string& line);

    const bool print_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<Theme> themes_;
    std::vector<std::string> urls_;
};

}  // namespace qsp
