// A short-lived thread with a stack of a chosen size.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>

namespace qsp {

inline constexpr std::size_t CONTEXT_STACK_SIZE = 8u * 1024u * 1024u;  // 8 MiB

// Runs `fn` on a new thread with `stack_size` bytes of stack and waits for it.
// Throws Error (with the system's error) when the thread cannot be created;
// returns the exception that ended `fn`, or nullptr when it returned.
std::exception_ptr run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& fn);

}  // namespace qsp
