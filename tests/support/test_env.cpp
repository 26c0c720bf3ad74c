#include "support/test_env.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/error.hpp"

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/windows/win_error.hpp"
#include "platform/windows/win_text.hpp"
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace qsp::test {
namespace fs = std::filesystem;

#ifdef _WIN32

// Windows (run under Wine). The program's data folder is the local
// application-data known folder, which Wine derives from the user's profile
// folder, C:\users\<user name>, and Wine takes the user name from the
// process's WINEUSERNAME. So the sandbox root is a profile folder of its own
// name, and that name becomes this process's user name: the known folder then
// lies inside the sandbox. The shipped program is unchanged; it only asks
// the system for the folder.

namespace {

fs::path known_folder(const KNOWNFOLDERID& id) {
    PWSTR raw = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &raw);
    fs::path out = SUCCEEDED(hr) && raw != nullptr ? fs::path(raw) : fs::path();
    if (raw != nullptr) ::CoTaskMemFree(raw);
    return out;
}

void set_env_path(const char* name, const fs::path& value) {
    if (::_wputenv_s(win::widen(name).c_str(), value.c_str()) != 0)
        throw std::runtime_error(std::string("cannot set ") + name);
}

}  // namespace

void set_env(const char* name, const char* value) {
    // The C runtime's copy and the process's own environment both change;
    // an empty value removes the variable.
    if (::_wputenv_s(win::widen(name).c_str(), value != nullptr ? win::widen(value).c_str() : L"") != 0)
        throw std::runtime_error(std::string("cannot set ") + name);
}

std::optional<std::string> get_env(const char* name) {
    const wchar_t* v = ::_wgetenv(win::widen(name).c_str());
    if (v == nullptr) return std::nullopt;
    return win::narrow(v);
}

fs::path create_sandbox_root() {
    // The folder of the profiles as the data folder's path spells it
    // (<profiles>\<user>\AppData\Local).
    const fs::path profiles = known_folder(FOLDERID_LocalAppData).parent_path().parent_path().parent_path();
    if (profiles.empty()) throw std::runtime_error("no local application-data folder");
    const std::wstring stem = L"qsp-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-";
    for (unsigned i = 0; i < 1000; ++i) {
        const fs::path root = profiles / (stem + std::to_wstring(::GetTickCount64() % 100000 + i));
        if (::CreateDirectoryW(root.c_str(), nullptr)) return root;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    throw std::runtime_error("cannot create the test sandbox in " + profiles.string());
}

fs::path redirect_user_folders(const fs::path& root) {
    const fs::path local = root / "AppData" / "Local";
    const fs::path roaming = root / "AppData" / "Roaming";
    const fs::path tmp = root / "tmp";
    for (const fs::path& p : {local, roaming, tmp}) fs::create_directories(p);
    set_env_path("WINEUSERNAME", root.filename());
    set_env_path("USERPROFILE", root);
    set_env_path("LOCALAPPDATA", local);
    set_env_path("APPDATA", roaming);
    set_env_path("TEMP", tmp);
    set_env_path("TMP", tmp);
    // Never let the tests run against the real data folder.
    const fs::path found = known_folder(FOLDERID_LocalAppData);
    std::error_code ec;
    if (found.empty() || !fs::equivalent(found, local, ec))
        throw std::runtime_error("the local application-data folder stays at " + found.string() +
                                 ", outside the test sandbox (the tests move it only under Wine)");
    return found;
}

std::vector<std::pair<const char*, const char*>> no_data_home_env() {
    // A user whose profile folder does not exist: the known folder fails.
    return {{"WINEUSERNAME", "qsp-test-no-such-user"}};
}

const OsErrors& os_errors() {
    static const OsErrors errors{
        .folder_as_file = win::os_error(ERROR_ACCESS_DENIED).full(),
        .missing_file = win::os_error(ERROR_FILE_NOT_FOUND).full(),
        .missing_folder = win::os_error(ERROR_PATH_NOT_FOUND).full(),
        .folder_below_file = win::os_error(ERROR_ALREADY_EXISTS).full(),
        .empty_path = win::os_error(ERROR_PATH_NOT_FOUND).full(),
    };
    return errors;
}

fs::path undisplayable_path(const std::string& prefix) { return fs::path(win::widen(prefix) + L'\xD800'); }

#else

void set_env(const char* name, const char* value) {
    if (value == nullptr)
        ::unsetenv(name);
    else
        ::setenv(name, value, 1);
}

std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

fs::path create_sandbox_root() {
    const char* base = std::getenv("QSP_TEST_TMP");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qsp-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return fs::path(tmpl);
}

fs::path redirect_user_folders(const fs::path& root) {
    const std::pair<const char*, const char*> vars[] = {
        {"HOME", "home"},
        {"XDG_DATA_HOME", "xdg-data"},
        {"XDG_CONFIG_HOME", "xdg-config"},
        {"XDG_CACHE_HOME", "xdg-cache"},
        {"XDG_RUNTIME_DIR", "xdg-runtime"},
        {"TMPDIR", "tmp"},
    };
    for (const auto& [name, sub] : vars) {
        fs::path p = root / sub;
        fs::create_directories(p);
        fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
        set_env(name, p.c_str());
    }
    return root / "xdg-data";
}

std::vector<std::pair<const char*, const char*>> no_data_home_env() {
    // Neither XDG_DATA_HOME nor HOME.
    return {{"XDG_DATA_HOME", nullptr}, {"HOME", nullptr}};
}

const OsErrors& os_errors() {
    static const OsErrors errors{
        .folder_as_file = Error::os(EISDIR).full(),
        .missing_file = Error::os(ENOENT).full(),
        .missing_folder = Error::os(ENOENT).full(),
        .folder_below_file = Error::os(ENOTDIR).full(),
        .empty_path = Error::os(ENOENT).full(),
    };
    return errors;
}

fs::path undisplayable_path(const std::string& prefix) { return fs::path(prefix + "\xFF"); }

#endif

}  // namespace qsp::test
