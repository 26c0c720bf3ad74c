// Windows URL opener: the system shell's "open" verb for the address.
#include "platform/url_opener.hpp"

#include "platform/windows/win_text.hpp"

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include "base/error.hpp"

namespace qsp {

void open_with_default_handler(const std::string& url) {
    std::wstring w = win::widen(url);
    auto rc = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success with a value above 32; anything at or below is a failure code.
    if (rc <= 32) throw Error("Failed to open " + url, Error("ShellExecuteW failed with code " + std::to_string(rc)));
}

bool is_absolute_local_path(const std::string& path) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // Accepts C:\x or c:/x and rejects relative paths and \\server\share. An embedded NUL is
    // refused because it would end the wide string early at the system calls.
    return path.size() >= 3 && letter(path[0]) && path[1] == ':' && (path[2] == '\\' || path[2] == '/') &&
           path.find('\0') == std::string::npos;
}

void reveal_in_file_manager(const std::string& path) {
    // Checked before the path reaches any call: a "\\server\share" path
    // would make the system contact that server.
    if (!is_absolute_local_path(path)) throw Error("Failed to reveal " + path + ": not an absolute local path");
    std::wstring w = win::widen(path);
    if (::GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) {
        throw Error("Failed to reveal " + path + ": no such file or folder");
    }
    // SHOpenFolderAndSelectItems needs COM on this thread. CoUninitialize is balanced only when
    // this call succeeded, including when COM was already set up.
    HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    PIDLIST_ABSOLUTE item = ::ILCreateFromPathW(w.c_str());
    // If no item list can be made from the path, E_FAIL is reported.
    HRESULT hr = item ? ::SHOpenFolderAndSelectItems(item, 0, nullptr, 0) : E_FAIL;
    if (item) ::ILFree(item);
    if (SUCCEEDED(init)) ::CoUninitialize();
    if (FAILED(hr))
        throw Error("Failed to reveal " + path + " (HRESULT " + std::to_string(static_cast<long>(hr)) + ")");
}

}  // namespace qsp
