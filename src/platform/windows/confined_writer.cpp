// The Windows form of the confined writer. Every folder below the
// destination is opened by the system's native call relative to the handle
// of its parent (NtCreateFile with a root directory), as the object found
// there and never through it (FILE_OPEN_REPARSE_POINT); an opened folder
// that is a reparse point (a symbolic link, a junction or a mount point) is
// refused. Folder handles are held without sharing removal, so a folder on
// the way cannot be renamed or replaced while the writer uses it. Opens
// relative to a handle know no path length limit; the destination itself is
// reached through its \\?\ form.
#include "platform/confined_writer.hpp"

#include "platform/windows/win_error.hpp"
#include "platform/windows/win_text.hpp"

#include <winternl.h>

#include <string_view>
#include <utility>

namespace qsp {

namespace fs = std::filesystem;

namespace {

constexpr NTSTATUS STATUS_OK = 0;
constexpr NTSTATUS NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);       // STATUS_OBJECT_NAME_COLLISION
constexpr NTSTATUS FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BA);  // STATUS_FILE_IS_A_DIRECTORY
// Windows error codes that MinGW's headers lack.
constexpr DWORD STOPPED_ON_LINK = 681;   // ERROR_STOPPED_ON_SYMLINK
constexpr DWORD NOT_FOR_A_FOLDER = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED
// FileDispositionInfoEx, which MinGW's headers give only to later targets.
constexpr auto DISPOSITION_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// The native calls, looked up in ntdll (loaded in every process).
struct Native {
    using CreateFile = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                        ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
    using StatusToError = ULONG(NTAPI*)(NTSTATUS);
    CreateFile create_file = nullptr;
    StatusToError status_to_error = nullptr;

    static const Native& get() {
        static const Native native = [] {
            Native n;
            HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
            if (ntdll != nullptr) {
                n.create_file =
                    reinterpret_cast<CreateFile>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtCreateFile")));
                n.status_to_error = reinterpret_cast<StatusToError>(
                    reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlNtStatusToDosError")));
            }
            return n;
        }();
        if (native.create_file == nullptr || native.status_to_error == nullptr)
            throw win::os_error(ERROR_PROC_NOT_FOUND);
        return native;
    }
};

Error status_error(NTSTATUS status) { return win::os_error(Native::get().status_to_error(status)); }

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h = std::exchange(o.h, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        h = nullptr;
    }
    HANDLE release() { return std::exchange(h, nullptr); }
};

// The name as UTF-16; text that is not UTF-8 is no name.
std::wstring wide_name(const std::string& part) {
    if (part.empty()) return {};
    const int n =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, part.data(), static_cast<int>(part.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, part.data(), static_cast<int>(part.size()), w.data(), n);
    return w;
}

bool ascii_iequal(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'a' && x <= L'z') x = static_cast<wchar_t>(x - L'a' + L'A');
        if (y >= L'a' && y <= L'z') y = static_cast<wchar_t>(y - L'a' + L'A');
        if (x != y) return false;
    }
    return true;
}

// A device name that Windows reads in place of a file of that name, with
// any extension ("CON", "nul.txt", "COM1.log").
bool is_device_name(std::wstring_view name) {
    std::wstring_view base = name.substr(0, name.find(L'.'));
    while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
    for (std::wstring_view device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
        if (ascii_iequal(base, device)) return true;
    if (base.size() == 4 && (ascii_iequal(base.substr(0, 3), L"COM") || ascii_iequal(base.substr(0, 3), L"LPT"))) {
        const wchar_t n = base[3];
        // Digits, and the superscript one, two and three.
        if ((n >= L'0' && n <= L'9') || n == L'\u00B9' || n == L'\u00B2' || n == L'\u00B3') return true;
    }
    return false;
}

// The part as one plain name that opens exactly the file it names: no
// separator, no drive or stream (":"), none of the characters Windows
// reserves, no device name, and no trailing dot or space (Windows drops
// them, so the name would open another file). Anything else fails with the
// system's "invalid argument" error.
std::wstring plain_name(const std::string& part) {
    std::wstring name = wide_name(part);
    bool plain = !name.empty() && name != L"." && name != L".." && name.back() != L'.' && name.back() != L' ' &&
                 !is_device_name(name);
    for (wchar_t c : name)
        if (c < 0x20 || std::wstring_view(L"<>:\"/\\|?*").find(c) != std::wstring_view::npos) plain = false;
    if (!plain) throw win::os_error(ERROR_INVALID_PARAMETER);
    return name;
}

// The path in its \\?\ form, which reaches paths of any length and takes
// every name as written.
std::wstring long_form(const fs::path& path) {
    std::wstring p = path.native();
    if (p.rfind(L"\\\\?\\", 0) == 0) return p;
    DWORD n = ::GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
    if (n == 0) throw win::last_error();
    std::wstring full(n, L'\0');
    n = ::GetFullPathNameW(p.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) throw win::last_error();
    full.resize(n);
    if (full.rfind(L"\\\\.\\", 0) == 0) return full;  // a device path stays as it is
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// Creates the folder with its missing parents (links followed, as in any
// path the caller gives).
void create_folders(const std::wstring& path) {
    if (::CreateDirectoryW(path.c_str(), nullptr)) return;
    DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS) return;
    if (code == ERROR_PATH_NOT_FOUND) {
        const std::size_t cut = path.find_last_of(L'\\');
        if (cut != std::wstring::npos && cut > 0) {
            create_folders(path.substr(0, cut));
            if (::CreateDirectoryW(path.c_str(), nullptr)) return;
            code = ::GetLastError();
            if (code == ERROR_ALREADY_EXISTS) return;
        }
    }
    throw win::os_error(code);
}

FILE_ATTRIBUTE_TAG_INFO attributes_of(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) throw win::last_error();
    return info;
}

// NtCreateFile for `name` in the folder `parent`, never through a reparse
// point. Gives the handle or the status.
NTSTATUS open_at(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                 ULONG options, HANDLE& out) {
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.c_str());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
    IO_STATUS_BLOCK io{};
    out = nullptr;
    return Native::get().create_file(&out, access | SYNCHRONIZE, &object, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                     disposition, options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT,
                                     nullptr, 0);
}

// What a folder handle may do, and what others may do meanwhile: read and
// write in it, but neither remove nor rename it.
constexpr ACCESS_MASK FOLDER_ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
constexpr ULONG FOLDER_SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The folder `name` in `parent`, created when missing; a reparse point
// there is refused, never entered.
Handle open_folder(HANDLE parent, const std::wstring& name) {
    HANDLE h = nullptr;
    const NTSTATUS status = open_at(parent, name, FOLDER_ACCESS, FOLDER_SHARE, FILE_OPEN_IF, FILE_DIRECTORY_FILE, h);
    if (status != STATUS_OK) throw status_error(status);
    Handle folder(h);
    if (attributes_of(folder.h).FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) throw win::os_error(STOPPED_ON_LINK);
    return folder;
}

// Removes the file, link or junction `name` in `parent` (the link itself,
// never what it points to); a folder is left and fails with the system's
// error for an operation on a folder.
void remove_non_folder(HANDLE parent, const std::wstring& name) {
    HANDLE h = nullptr;
    const NTSTATUS status = open_at(parent, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, h);
    if (status != STATUS_OK) throw status_error(status);
    Handle entry(h);
    const FILE_ATTRIBUTE_TAG_INFO info = attributes_of(entry.h);
    const bool link = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !link) throw win::os_error(NOT_FOR_A_FOLDER);
    // The name goes at once where the file system allows it, also while
    // others hold the file open.
    FILE_DISPOSITION_INFO_EX now{};
    now.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
    if (::SetFileInformationByHandle(entry.h, DISPOSITION_EX, &now, sizeof now)) return;
    // Otherwise when the handle closes; a read-only file loses its mark first.
    if (!link && (info.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
        FILE_BASIC_INFO basic{};  // zero times leave the times as they are
        basic.FileAttributes = info.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        if (!::SetFileInformationByHandle(entry.h, FileBasicInfo, &basic, sizeof basic)) throw win::last_error();
    }
    FILE_DISPOSITION_INFO later{};
    later.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(entry.h, FileDispositionInfo, &later, sizeof later)) throw win::last_error();
}

std::string join_parts(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out.push_back('/');
        out += parts[i];
    }
    return out;
}

}  // namespace

struct ConfinedWriter::State {
    Handle dest;
    // The folder opened last, kept for the entries that follow in it.
    std::string cached_key;
    Handle cached;

    void open_dest(const fs::path& path) {
        if (dest.h != nullptr) return;
        const std::wstring full = long_form(path);
        create_folders(full);
        // The destination itself is reached as the caller names it, links
        // followed.
        Handle h(::CreateFileW(full.c_str(), FOLDER_ACCESS | SYNCHRONIZE, FOLDER_SHARE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (h.h == INVALID_HANDLE_VALUE) {
            h.release();
            throw win::last_error();
        }
        if (!(attributes_of(h.h).FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) throw win::os_error(ERROR_DIRECTORY);
        dest = std::move(h);
    }

    // The handle of the folder made of the first `count` parts.
    HANDLE folder(const fs::path& path, const std::vector<std::string>& parts, std::size_t count) {
        open_dest(path);
        // Each part opened must be one plain name; the callers' name rules
        // ensure most of it, this keeps the writer safe on its own. All are
        // checked before anything is made.
        std::vector<std::wstring> names;
        names.reserve(count);
        for (std::size_t i = 0; i < count; ++i) names.push_back(plain_name(parts[i]));
        if (count == 0) return dest.h;
        std::string key = join_parts(parts, count);
        if (cached.h != nullptr && key == cached_key) return cached.h;
        cached.reset();
        Handle current;
        HANDLE parent = dest.h;
        for (std::size_t i = 0; i < count; ++i) {
            current = open_folder(parent, names[i]);
            parent = current.h;
        }
        cached_key = std::move(key);
        cached = std::move(current);
        return cached.h;
    }
};

ConfinedWriter::ConfinedWriter(fs::path dest) : dest_(std::move(dest)), state_(std::make_unique<State>()) {}

ConfinedWriter::~ConfinedWriter() = default;

void ConfinedWriter::open_dest() { state_->open_dest(dest_); }

void ConfinedWriter::folder(const std::vector<std::string>& parts, std::size_t count) {
    state_->folder(dest_, parts, count);
}

files::Writer ConfinedWriter::create_file(const std::vector<std::string>& parts) {
    if (parts.empty()) throw win::os_error(ERROR_INVALID_PARAMETER);
    const std::wstring name = plain_name(parts.back());  // refused before any folder is made
    HANDLE dir = state_->folder(dest_, parts, parts.size() - 1);
    for (int attempt = 0;; ++attempt) {
        HANDLE h = nullptr;
        // A new file only: nothing already there is opened, a link least of all.
        const NTSTATUS status = open_at(dir, name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, FILE_CREATE,
                                        FILE_NON_DIRECTORY_FILE, h);
        if (status == STATUS_OK) return files::Writer(reinterpret_cast<std::intptr_t>(h));
        if ((status != NAME_COLLISION && status != FILE_IS_A_DIRECTORY) || attempt > 0) throw status_error(status);
        remove_non_folder(dir, name);
    }
}

}  // namespace qsp
