/*
 * Runs a function on a new thread whose stack reservation the caller sets, waits for it to end,
 * and returns what it threw as an exception_ptr instead of rethrowing.
 */
#include "platform/stack_thread.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "base/error.hpp"
#include "platform/windows/win_error.hpp"

namespace qsp {
namespace {

struct ThreadJob {
    const std::function<void()>* fn;
    std::exception_ptr failure;
};

DWORD WINAPI thread_main(LPVOID arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    try {
        (*job->fn)();
    } catch (...) {
        job->failure = std::current_exception();
    }
    return 0;
}

}  // namespace

std::exception_ptr run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& fn) {
    // job lives in this frame, which the infinite wait keeps alive until the thread is done with
    // it.
    ThreadJob job{&fn, nullptr};
    HANDLE h = ::CreateThread(nullptr, stack_size, thread_main, &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (h == nullptr) throw win::last_error();
    ::WaitForSingleObject(h, INFINITE);
    ::CloseHandle(h);
    return job.failure;
}

}  // namespace qsp
