/*
 * Turns a Windows error code into an Error holding the system's message and the number. last_error
 * takes the code from GetLastError.
 */
#include "platform/windows/win_error.hpp"

#include "platform/windows/win_text.hpp"

#include <string>

namespace qsp::win {

namespace {

std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    // FormatMessageW allocated the buffer, so it is freed with LocalFree whether or not any text
    // came back.
    if (n != 0 && buffer != nullptr) text = narrow(std::wstring(buffer, n));
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "Unknown error";
    return text;
}

}  // namespace

Error os_error(unsigned long code) {
    return Error(system_message(static_cast<DWORD>(code)) + " (os error " + std::to_string(static_cast<int>(code)) +
                 ")");
}

Error last_error() { return os_error(::GetLastError()); }

}  // namespace qsp::win
