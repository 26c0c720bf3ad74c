// The data folder on Windows: the local application-data known folder.
#ifdef _WIN32

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "base/error.hpp"
#include "platform/data_dir.hpp"
#include "platform/paths.hpp"

namespace qsp {

// Asks the shell for the local application-data known folder. A failure, or a success with no
// path, throws Error, after freeing any buffer the call handed back.
std::filesystem::path local_data_root() {
    PWSTR raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
    if (FAILED(hr) || raw == nullptr) {
        if (raw != nullptr) CoTaskMemFree(raw);
        throw Error("Could not determine the local data directory");
    }
    // The text is copied into the path before CoTaskMemFree releases the shell's buffer.
    std::filesystem::path base(raw);
    CoTaskMemFree(raw);
    return base;
}

std::filesystem::path data_dir() { return native_join(local_data_root(), DATA_DIR_NAME); }

}  // namespace qsp

#endif  // _WIN32
