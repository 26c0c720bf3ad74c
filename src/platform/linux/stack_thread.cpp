/*
 * Runs a function on a new thread with a chosen stack size, waits for it to end, and returns any
 * exception it threw instead of letting it escape the thread.
 */
#include "platform/stack_thread.hpp"

#include <pthread.h>

#include "base/error.hpp"

namespace qsp {
namespace {

struct ThreadJob {
    const std::function<void()>* fn;
    std::exception_ptr failure;
};

void* thread_main(void* arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    try {
        (*job->fn)();
    } catch (...) {
        job->failure = std::current_exception();
    }
    return nullptr;
}

}  // namespace

std::exception_ptr run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    // The job lives on this stack and stays valid because the thread is joined before returning.
    ThreadJob job{&fn, nullptr};
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw Error::os(rc);
    pthread_join(thread, nullptr);
    return job.failure;
}

}  // namespace qsp
