// Sets or clears environment variables for one test and puts them back
// afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_env.hpp"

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
        set_env(name, value);
    }

    // The data folder cannot be determined (on Linux neither XDG_DATA_HOME
    // nor HOME is set).
    void clear_data_home() {
        for (const auto& [name, value] : no_data_home_env()) set(name, value);
    }

    ~EnvGuard() {
        for (const auto& [name, value] : saved_) set_env(name.c_str(), value ? value->c_str() : nullptr);
    }

private:
    void remember(const char* name) {
        for (const auto& s : saved_)
            if (s.first == name) return;
        saved_.emplace_back(name, get_env(name));
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qsp::test
