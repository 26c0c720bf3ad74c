/*
 * Records each variable this process adds to its own environment and gives child programs a copy
 * of the environment without them; both functions share the name list under g_mutex.
 */
#include "platform/own_environment.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

extern char** environ;

namespace qsp {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_own_names;

}  // namespace

void set_own_environment_variable(const char* name, const char* value) {
    // A variable that is already set is neither changed nor recorded, so the user's value still
    // reaches children; a failed setenv records nothing.
    if (std::getenv(name) != nullptr || ::setenv(name, value, 0) != 0) return;
    std::lock_guard lock(g_mutex);
    g_own_names.emplace_back(name);
}

std::vector<char*> environment_for_children() {
    std::lock_guard lock(g_mutex);
    std::vector<char*> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool own = false;
        for (const std::string& name : g_own_names) {
            // Only an exact NAME= prefix matches, so PATHX=1 stays when PATH is recorded.
            own = own || (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=');
        }
        if (!own) env.push_back(*entry);
    }
    env.push_back(nullptr);
    return env;
}

}  // namespace qsp
