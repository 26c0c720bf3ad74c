/*
 * Builds the chained Error: each constructor fills full_ once, so what() and full() return the
 * whole ": "-joined chain without rebuilding it.
 */
#include "base/error.hpp"

#include <cerrno>
#include <system_error>

namespace qsp {

Error::Error(std::string message) : message_(std::move(message)), full_(message_) {}

Error::Error(std::string message, const Error& cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(cause)) {
    // The cause's full() already holds its own chain, so wrapping "A" around a cause whose chain
    // reads "B: C" gives "A: B: C".
    full_ = message_ + ": " + cause.full();
}

Error Error::os(int code) {
    // The C library's text for the code, read without its shared buffer.
    return Error(std::generic_category().message(code) + " (os error " + std::to_string(code) + ")");
}

Error Error::from_errno() { return os(errno); }

std::vector<std::string> Error::chain() const {
    std::vector<std::string> out;
    for (const Error* e = this; e != nullptr; e = e->cause()) out.push_back(e->message());
    return out;
}

std::string Error::full() const { return full_; }

}  // namespace qsp
