#include "platform/windows/long_path.hpp"

#include "platform/windows/win_error.hpp"
#include "platform/windows/win_text.hpp"

namespace qsp::win {

std::wstring long_path(const std::filesystem::path& path) {
    std::wstring p = path.native();
    if (p.rfind(L"\\\\?\\", 0) == 0) return p;
    // A zero-length buffer makes the call return the size needed, terminating null included.
    DWORD n = ::GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
    if (n == 0) throw last_error();
    std::wstring full(n, L'\0');
    n = ::GetFullPathNameW(p.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) throw last_error();
    full.resize(n);
    if (full.rfind(L"\\\\.\\", 0) == 0) return full;  // a device path stays as it is
    // A share path \\server\share becomes \\?\UNC\server\share, dropping its two leading
    // backslashes.
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

}  // namespace qsp::win
