// What the self-update tests share: a shell whose end of the program is an
// exception the test catches, and the self-update folders a test left behind.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "installer/temp_dir.hpp"
#include "platform/shell.hpp"

namespace qsp::test {

struct ExitCalled {
    int code;
};

// Drops events; ending the program throws ExitCalled instead.
class ExitingShell : public Shell {
public:
    void emit(std::string_view, std::string) override {}
    void apply_window_theme(Theme) override {}
    void open_url(const std::string&) override {}
    [[noreturn]] void exit_process(int code) override { throw ExitCalled{code}; }
};

// The self-update folders ("qsp-update-*") under the temporary folder made
// since this was constructed.
class NewUpdateFolders {
public:
    NewUpdateFolders() : before_(all()) {}

    std::vector<std::filesystem::path> list() const {
        std::vector<std::filesystem::path> made;
        for (const std::filesystem::path& p : all()) {
            if (!before_.count(p)) made.push_back(p);
        }
        return made;
    }

private:
    static std::set<std::filesystem::path> all() {
        std::set<std::filesystem::path> found;
        for (const auto& e : std::filesystem::directory_iterator(system_temp_dir())) {
            if (e.path().filename().string().starts_with("qsp-update-")) found.insert(e.path());
        }
        return found;
    }

    std::set<std::filesystem::path> before_;
};

}  // namespace qsp::test
