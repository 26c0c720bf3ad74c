// The standard reason phrases of HTTP status codes.
#pragma once

#include <string>

namespace qsp {

// The standard reason phrase of a status ("Not Found"), or
// "<unknown status code>".
std::string standard_reason_phrase(long status);

}  // namespace qsp
