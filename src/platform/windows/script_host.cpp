#include "platform/script_host.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>

#include "platform/paths.hpp"
#include "platform/windows/win_error.hpp"

namespace qsp {

namespace {

// The system folder (System32) as the system gives it, never from an
// environment variable that whoever starts the program can set.
std::filesystem::path system_folder() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const UINT n = ::GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
        if (n == 0) throw win::last_error();
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(n);  // n counts the terminating null here
    }
}

}  // namespace

ScriptHost system_script_host() { return ScriptHost::WindowsPowerShell; }

// The system's own Windows PowerShell by its full path. Started by its bare
// name, "powershell.exe" would be looked up in the program's folder and in
// the working folder before the system folder, so that a file of that name
// lying there would run in its place, with the user's rights, and ask for
// the administrator prompt. Throws Error (the system's error) when the
// system folder cannot be had.
ScriptHostCommand script_host_command() {
    const std::filesystem::path program = system_folder() / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
    return {path_display(program), {"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-File"}};
}

}  // namespace qsp
