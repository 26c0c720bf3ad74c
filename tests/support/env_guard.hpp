// Sets or clears environment variables for one test and puts them back
// afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qsp::test {

class EnvGuard {
public:
    EnvGuard() = default;
    // Sets (or, with nullptr, clears) one variable.
    EnvGuard(const char* name, const char* value) { set(name, value); }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    // nullptr clears the variable.
    void set(const char* name, const char* value) {
        remember(name);
        if (value == nullptr)
            unsetenv(name);
        else
            setenv(name, value, 1);
    }

    // Neither XDG_DATA_HOME nor HOME: the data folder cannot be determined.
    void clear_data_home() {
        set("XDG_DATA_HOME", nullptr);
        set("HOME", nullptr);
    }

    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    void remember(const char* name) {
        for (const auto& s : saved_)
            if (s.first == name) return;
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qsp::test
