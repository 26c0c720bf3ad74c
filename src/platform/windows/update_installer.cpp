// Windows: recognises NSIS installers and MSI packages and starts a verified
// one through the system shell, handing the program's own arguments on to
// the relaunched program.
#include "platform/update_installer.hpp"

#include "platform/windows/owner_mark.hpp"
#include "platform/windows/win_error.hpp"
#include "platform/windows/win_text.hpp"

#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace qsp {

namespace {

// The program's own command-line arguments, without the program path.
std::vector<std::wstring> own_arguments() {
    std::vector<std::wstring> args;
    int count = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // If the command line cannot be parsed, no arguments are handed on.
    if (argv == nullptr) return args;
    for (int i = 1; i < count; ++i) args.emplace_back(argv[i]);
    ::LocalFree(argv);
    return args;
}

// One argument as part of a quoted MSI property value: quotes doubled, an
// argument with blanks enclosed in doubled quotes.
std::wstring msi_property_argument(const std::wstring& arg) {
    std::wstring escaped;
    for (wchar_t c : arg) {
        if (c == L'"')
            escaped += L"\"\"";
        else
            escaped += c;
    }
    // The result sits inside a quoted property, where a quote is written twice. The argument a b
    // becomes ""a b"", say "hi" becomes ""say ""hi"""", and an empty argument becomes """".
    if (arg.empty() || arg.find_first_of(L" \t") != std::wstring::npos) return L"\"\"" + escaped + L"\"\"";
    return escaped;
}

// ShellExecute codes that share their number with a system error use the system's text, other
// known codes get fixed text, and unknown codes show the number.
std::string launch_failure_text(INT_PTR code) {
    switch (code) {
        case 0: return "the system is out of memory or resources";
        case 2:
        case 3:
        case 5:
        case 8:
        case 11: return win::os_error(static_cast<unsigned long>(code)).message();
        case 26: return "a sharing violation occurred";
        case 27:
        case 31: return "no application is associated with the installer";
        case 28:
        case 29:
        case 30: return "the DDE transaction failed";
        case 32: return "the specified DLL was not found";
        default: return "ShellExecuteW failed with code " + std::to_string(static_cast<long long>(code));
    }
}

}  // namespace

UpdateTarget update_target() {
    // This build is packaged as an NSIS installer.
    return {"windows", "x86_64", "nsis"};
}

std::optional<InstallerKind> installer_kind(std::string_view head) {
    static const std::string_view MSI_SIGNATURE("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    // Any file that starts with the executable header counts as NSIS; a head shorter than the
    // 8-byte signature matches neither kind.
    if (head.starts_with("MZ")) return InstallerKind::Nsis;
    if (head.starts_with(MSI_SIGNATURE)) return InstallerKind::Msi;
    return std::nullopt;
}

std::string installer_extension(InstallerKind kind) { return kind == InstallerKind::Msi ? ".msi" : ".exe"; }

// Unpacked through the confined writer, like a plugin package.
bool unpacks_zip_installers() { return true; }

std::optional<InstallerKind> packed_installer_kind(const std::filesystem::path& file) {
    const std::wstring extension = file.extension().wstring();
    // The extension is compared exactly, so ".EXE" gives no kind.
    if (extension == L".exe") return InstallerKind::Nsis;
    if (extension == L".msi") return InstallerKind::Msi;
    return std::nullopt;
}

std::filesystem::path running_program_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        // A result equal to the buffer size means the path was cut, so the buffer doubles (260,
        // 520, ...) until the whole path fits.
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) throw win::last_error();
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

void launch_update_installer(const std::filesystem::path& installer, InstallerKind kind,
                             const files::OwnerMark& folder_mark) {
    // The relaunched program gets these same arguments.
    std::vector<std::wstring> args = own_arguments();
    std::wstring file;
    std::vector<std::wstring> parts;
    if (kind == InstallerKind::Nsis) {
        file = installer.wstring();
        parts = {L"/P", L"/UPDATE", L"/R", L"/ARGS"};
        // Each argument follows /ARGS, quoted by the command-line rules.
        for (const std::wstring& a : args) parts.push_back(win::quote_argument(a));
    } else if (kind == InstallerKind::Msi) {
        // Without SYSTEMROOT, the bare msiexec.exe name is left for the shell to find.
        const wchar_t* root = ::_wgetenv(L"SYSTEMROOT");
        file = root != nullptr ? (std::filesystem::path(root) / L"System32" / L"msiexec.exe").wstring()
                               : std::wstring(L"msiexec.exe");
        std::wstring launch_args;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (i > 0) launch_args += L' ';
            launch_args += msi_property_argument(args[i]);
        }
        // The package path is quoted: the temporary folder may hold blanks.
        parts = {L"/i",
                 win::quote_argument(installer.wstring()),
                 L"/passive",
                 L"/promptrestart",
                 L"AUTOLAUNCHAPP=True",
                 L"LAUNCHAPPARGS=\"" + launch_args + L"\""};
    } else {
        throw Error("invalid updater binary format");
    }
    std::wstring parameters;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) parameters += L' ';
        parameters += parts[i];
    }
    SHELLEXECUTEINFOW start{};
    start.cbSize = sizeof start;
    // The installer's process is kept to be written into its folder's mark.
    start.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    start.lpVerb = L"open";
    start.lpFile = file.c_str();
    start.lpParameters = parameters.c_str();
    start.nShow = SW_SHOWNORMAL;
    const bool started = ::ShellExecuteExW(&start) != FALSE;
    // hInstApp holds the shell's code. A value above 32 carries no reason, so the last error is
    // reported instead.
    const auto rc = reinterpret_cast<INT_PTR>(start.hInstApp);
    if (!started) throw rc > 32 ? win::last_error() : Error(launch_failure_text(rc));
    // No process handle comes back when no new process was started, and then no mark is shared.
    if (start.hProcess != nullptr) {
        win::share_owner_mark(folder_mark, start.hProcess);
        ::CloseHandle(start.hProcess);
    }
}

}  // namespace qsp
