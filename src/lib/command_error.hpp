// The rejection of a failing command: a stable code for the page, a user
// sentence and the whole chain of messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/unicode.hpp"  // unicode_lowercase, with which the details are searched
#include "state/records.hpp"

namespace qsp {

struct CommandError {
    std::string code;
    std::string summary;
    std::string details;
    // Set only by dashboard_state; left out of the JSON text when absent.
    OptString catalogUrl;
    std::optional<Channel> channel;
    bool operator==(const CommandError&) const = default;
};

// Classifies an error by the key phrases found in its lower-cased chain.
// The area word "activity" always gives "activity_log"; "catalog" gives
// "catalog_failed" when no phrase matches; any other word gives "unknown".
// Never fails; catalogUrl and channel are left absent.
CommandError command_error_from(std::string_view area, const Error& error);

// Compact JSON: code, summary, details, then catalogUrl and channel only when
// set. When the record cannot be written (details that are not UTF-8), the
// result is the summary alone as plain text.
std::string command_error_to_json(const CommandError& error);

}  // namespace qsp
