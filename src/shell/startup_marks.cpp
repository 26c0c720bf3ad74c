#include "shell/startup_marks.hpp"

#ifdef QSP_TEST_HOOKS

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace qsp::startup_marks {

void mark(std::string_view name) {
    // Read once, by the first mark ("main"), before the program has another
    // thread or changes its environment.
    static const char* const path = std::getenv("QSP_TEST_TIMELINE");
    if (path == nullptr || *path == '\0') return;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::ofstream out(path, std::ios::app);
    out << us << ' ' << name << '\n';
}

}  // namespace qsp::startup_marks

#endif
