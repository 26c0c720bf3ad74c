/*
 * Lists the executable names of the processes running now, taken from a Toolhelp snapshot and
 * converted by win::narrow.
 */
#include "platform/process_list.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <tlhelp32.h>

#include "base/error.hpp"
#include "platform/windows/win_error.hpp"
#include "platform/windows/win_text.hpp"

namespace qsp {

std::vector<std::string> running_process_names() {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) throw win::last_error();
    struct Guard {
        HANDLE h;
        // Guard closes the snapshot on every return, including when narrow or push_back throws.
        ~Guard() { ::CloseHandle(h); }
    } guard{snap};
    std::vector<std::string> names;
    PROCESSENTRY32W entry{};
    // dwSize must hold the structure's size before the first call, or Process32FirstW fails.
    entry.dwSize = sizeof entry;
    // A snapshot with no first entry yields an empty list rather than an error.
    if (!::Process32FirstW(snap, &entry)) return names;
    do {
        names.push_back(win::narrow(entry.szExeFile));
    } while (::Process32NextW(snap, &entry));
    return names;
}

}  // namespace qsp
