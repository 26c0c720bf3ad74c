#include "platform/process_list.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <tlhelp32.h>

#include "base/error.hpp"
#include "platform/windows/win_error.hpp"

namespace qsp {

namespace {
std::string narrow(const wchar_t* w) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.resize(static_cast<std::size_t>(n - 1));
    return s;
}
}  // namespace

std::vector<std::string> running_process_names() {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) throw win::last_error();
    struct Guard {
        HANDLE h;
        ~Guard() { ::CloseHandle(h); }
    } guard{snap};
    std::vector<std::string> names;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!::Process32FirstW(snap, &entry)) return names;
    do {
        names.push_back(narrow(entry.szExeFile));
    } while (::Process32NextW(snap, &entry));
    return names;
}

}  // namespace qsp
