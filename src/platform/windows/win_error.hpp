// Windows error codes (GetLastError and the like) as Errors, in the same
// form as the C library's: "<system message> (os error N)".
#pragma once

#include "base/error.hpp"

namespace qsp::win {

// The system's text for `code` (FormatMessageW, trailing line breaks
// removed; "Unknown error" when the system has none) and the code.
Error os_error(unsigned long code);

// os_error(GetLastError()).
Error last_error();

}  // namespace qsp::win
