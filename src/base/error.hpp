// The one error type of the core: a chain of messages, outermost first.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qsp {

class Error : public std::exception {
public:
    explicit Error(std::string message);
    // A context message wrapped around a lower error; the cause is kept unchanged.
    Error(std::string message, const Error& cause);

    // An operating-system error from a C library error number (errno):
    // "<system message> (os error N)". The Windows layer gives its own error
    // codes the same form (platform/windows/win_error.hpp).
    static Error os(int code);
    static Error from_errno();  // os(errno)

    const std::string& message() const noexcept { return message_; }
    const Error* cause() const noexcept { return cause_.get(); }

    // Every message of the chain, outermost first.
    std::vector<std::string> chain() const;
    // The whole chain joined by ": " (the "{:#}" form).
    std::string full() const;

    const char* what() const noexcept override { return full_.c_str(); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    std::string full_;
};

// Runs f(); an Error thrown by it is rethrown wrapped in the message that
// make_message() builds. The message is only formatted on failure.
template <class F, class M>
auto with_context(F&& f, M&& make_message) -> decltype(f()) {
    try {
        return std::forward<F>(f)();
    } catch (const Error& e) {
        throw Error(std::forward<M>(make_message)(), e);
    }
}

}  // namespace qsp
