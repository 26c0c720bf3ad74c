/*
 * Runs a task in place and catches every exception it throws, writing the message, when there is
 * one, to stderr.
 */
#include "platform/unwaited_work.hpp"

#include <cstdio>
#include <exception>

namespace qsp {

void run_reporting_failure(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "task failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "task failed\n");
    }
}

}  // namespace qsp
