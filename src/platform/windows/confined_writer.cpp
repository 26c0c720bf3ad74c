// The Windows form of the confined writer. Every folder below the
// destination is opened by the system's native call relative to the handle
// of its parent (NtCreateFile with a root directory), as the object found
// there and never through it (FILE_OPEN_REPARSE_POINT); a folder that is a
// reparse point (a symbolic link, a junction or a mount point), by its
// handle or in its parent's listing, is refused. Folder handles are held
// without sharing removal, so a folder on the way cannot be renamed or
// replaced while the writer uses it. A new file takes the place of an old
// file or link by a rename over it. Opens relative to a handle know no path
// length limit; the destination itself is reached through its \\?\ form.
#include "platform/confined_writer.hpp"

#include "platform/windows/long_path.hpp"
#include "platform/windows/win_error.hpp"
#include "platform/windows/win_text.hpp"

#include <winternl.h>

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace qsp {

namespace fs = std::filesystem;

namespace {

constexpr NTSTATUS STATUS_OK = 0;
constexpr NTSTATUS NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);       // STATUS_OBJECT_NAME_COLLISION
constexpr NTSTATUS FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BA);  // STATUS_FILE_IS_A_DIRECTORY
// Windows error codes that MinGW's headers lack.
constexpr DWORD STOPPED_ON_LINK = 681;   // ERROR_STOPPED_ON_SYMLINK
constexpr DWORD NOT_FOR_A_FOLDER = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED
// The native information classes and flags of a rename.
constexpr auto RENAME = static_cast<FILE_INFORMATION_CLASS>(10);     // FileRenameInformation
constexpr auto RENAME_EX = static_cast<FILE_INFORMATION_CLASS>(65);  // FileRenameInformationEx
constexpr ULONG RENAME_REPLACE_IF_EXISTS = 0x1;
constexpr ULONG RENAME_POSIX_SEMANTICS = 0x2;
constexpr ULONG RENAME_IGNORE_READONLY_ATTRIBUTE = 0x40;
constexpr NTSTATUS ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);  // STATUS_ACCESS_DENIED

// The native calls, looked up in ntdll (loaded in every process).
struct Native {
    using CreateFile = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                        ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
    using QueryDirectory = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                            FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING, BOOLEAN);
    using SetInformation = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
    using StatusToError = ULONG(NTAPI*)(NTSTATUS);
    CreateFile create_file = nullptr;
    QueryDirectory query_directory = nullptr;
    SetInformation set_information = nullptr;
    StatusToError status_to_error = nullptr;

    static const Native& get() {
        static const Native native = [] {
            Native n;
            HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
            if (ntdll != nullptr) {
                n.create_file =
                    reinterpret_cast<CreateFile>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtCreateFile")));
                n.query_directory = reinterpret_cast<QueryDirectory>(
                    reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryDirectoryFile")));
                n.set_information = reinterpret_cast<SetInformation>(
                    reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtSetInformationFile")));
                n.status_to_error = reinterpret_cast<StatusToError>(
                    reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlNtStatusToDosError")));
            }
            return n;
        }();
        if (native.create_file == nullptr || native.query_directory == nullptr || native.set_information == nullptr ||
            native.status_to_error == nullptr)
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

// `name` in the folder `parent`, as the native calls take it.
struct NameAt {
    UNICODE_STRING text;
    OBJECT_ATTRIBUTES object;
    NameAt(HANDLE parent, const std::wstring& name) {
        text.Buffer = const_cast<PWSTR>(name.c_str());
        text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
        text.MaximumLength = text.Length;
        InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
    }
    NameAt(const NameAt&) = delete;
    NameAt& operator=(const NameAt&) = delete;
};

// NtCreateFile for `name` in the folder `parent`, never through a reparse
// point. Gives the handle or the status.
NTSTATUS open_at(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                 ULONG options, HANDLE& out) {
    NameAt at(parent, name);
    IO_STATUS_BLOCK io{};
    out = nullptr;
    return Native::get().create_file(&out, access | SYNCHRONIZE, &at.object, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                     disposition, options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT,
                                     nullptr, 0);
}

// Whether the entry `name` in `parent` is a reparse point, as the folder's
// listing shows it. Windows already tells it from a handle opened on the
// reparse point; wine's handles on a Unix symbolic link see through the
// link, and only the listing shows it.
bool listed_as_reparse_point(HANDLE parent, const std::wstring& name) {
    // A handle of its own: a listing's name filter holds for the handle's
    // first listing only.
    HANDLE h = nullptr;
    if (open_at(parent, L"", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                FILE_DIRECTORY_FILE, h) != STATUS_OK)
        return false;
    Handle listing(h);
    UNICODE_STRING filter;
    filter.Buffer = const_cast<PWSTR>(name.c_str());
    filter.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    filter.MaximumLength = filter.Length;
    // FILE_DIRECTORY_INFORMATION with room for the longest name.
    alignas(8) unsigned char buffer[sizeof(FILE_DIRECTORY_INFORMATION) + 512 * sizeof(wchar_t)];
    IO_STATUS_BLOCK io{};
    if (Native::get().query_directory(listing.h, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                                      FileDirectoryInformation, TRUE, &filter, TRUE) != STATUS_OK)
        return false;
    const auto* entry = reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(buffer);
    return (entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// What a folder handle may do, and what others may do meanwhile: read and
// write in it, but neither remove nor rename it.
constexpr ACCESS_MASK FOLDER_ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
constexpr ULONG FOLDER_SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The folder `name` in `parent`, created when missing if `create` holds; a
// reparse point there is refused, never entered.
Handle open_folder(HANDLE parent, const std::wstring& name, bool create) {
    HANDLE h = nullptr;
    const NTSTATUS status =
        open_at(parent, name, FOLDER_ACCESS, FOLDER_SHARE, create ? FILE_OPEN_IF : FILE_OPEN, FILE_DIRECTORY_FILE, h);
    if (status != STATUS_OK) throw status_error(status);
    Handle folder(h);
    if ((attributes_of(folder.h).FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        listed_as_reparse_point(parent, name))
        throw win::os_error(STOPPED_ON_LINK);
    return folder;
}

// What stands at `name` in `parent` when a file is to take its place: a
// folder fails with the system's error for an operation on a folder.
// Gives whether it is a read-only file (not a link).
bool check_replaceable(HANDLE parent, const std::wstring& name) {
    HANDLE h = nullptr;
    const NTSTATUS status = open_at(parent, name, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, h);
    if (status != STATUS_OK) throw status_error(status);
    Handle entry(h);
    const DWORD attributes = attributes_of(entry.h).FileAttributes;
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) || listed_as_reparse_point(parent, name);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !link) throw win::os_error(NOT_FOR_A_FOLDER);
    return !link && (attributes & FILE_ATTRIBUTE_READONLY);
}

// Takes the read-only mark off the file `name` in `parent`.
void clear_read_only(HANDLE parent, const std::wstring& name) {
    HANDLE h = nullptr;
    const NTSTATUS status =
        open_at(parent, name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE, h);
    if (status != STATUS_OK) throw status_error(status);
    Handle entry(h);
    FILE_BASIC_INFO basic{};  // zero times leave the times as they are
    basic.FileAttributes = attributes_of(entry.h).FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(entry.h, FileBasicInfo, &basic, sizeof basic)) throw win::last_error();
}

// Gives `file` the name `name` in `parent`, in place of what has it: the
// entry itself is replaced (a link, never what it points to).
NTSTATUS rename_over(HANDLE file, HANDLE parent, const std::wstring& name, bool extended) {
    // FILE_RENAME_INFORMATION: flags (or ReplaceIfExists), root, name length, name.
    struct Head {
        ULONG flags;
        HANDLE root;
        ULONG length;
    };
    std::vector<unsigned char> buffer(sizeof(Head) + (name.size() + 1) * sizeof(wchar_t));
    Head head{extended ? RENAME_REPLACE_IF_EXISTS | RENAME_POSIX_SEMANTICS | RENAME_IGNORE_READONLY_ATTRIBUTE : TRUE,
              parent, static_cast<ULONG>(name.size() * sizeof(wchar_t))};
    std::memcpy(buffer.data(), &head, sizeof head);
    std::memcpy(buffer.data() + offsetof(Head, length) + sizeof(ULONG), name.c_str(), name.size() * sizeof(wchar_t));
    IO_STATUS_BLOCK io{};
    return Native::get().set_information(file, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
                                         extended ? RENAME_EX : RENAME);
}

// A new file at `name` in `parent` in place of the file or link there. It
// is made under a passing name and then renamed over the old entry in one
// step: no moment without the name, and nothing that the old entry points
// to is opened, changed or removed.
files::Writer replace_entry(HANDLE parent, const std::wstring& name) {
    const bool read_only = check_replaceable(parent, name);
    for (unsigned n = 0;; ++n) {
        const std::wstring passing =
            L".qsp-new-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(n) + L".tmp";
        HANDLE h = nullptr;
        const NTSTATUS made = open_at(parent, passing, GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE, FILE_SHARE_READ,
                                      FILE_CREATE, FILE_NON_DIRECTORY_FILE, h);
        if (made == NAME_COLLISION && n < 100) continue;
        if (made != STATUS_OK) throw status_error(made);
        Handle file(h);
        NTSTATUS status = rename_over(file.h, parent, name, true);
        if (status != STATUS_OK) status = rename_over(file.h, parent, name, false);
        if (status == ACCESS_DENIED && read_only) {
            clear_read_only(parent, name);
            status = rename_over(file.h, parent, name, false);
        }
        if (status != STATUS_OK) {
            FILE_DISPOSITION_INFO gone{};
            gone.DeleteFile = TRUE;
            ::SetFileInformationByHandle(file.h, FileDispositionInfo, &gone, sizeof gone);
            throw status_error(status);
        }
        return files::Writer(reinterpret_cast<std::intptr_t>(file.release()));
    }
}

}  // namespace

struct ConfinedWriter::State {
    Handle dest;
    // The folder opened last with every folder on its way, kept for the
    // entries that follow in it (and held in place meanwhile).
    std::string cached_key;
    std::vector<Handle> cached;

    void open_dest(const fs::path& path) {
        if (dest.h != nullptr) return;
        const std::wstring full = win::long_path(path);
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

    // The handle of the folder made of the first `count` parts, those
    // missing created when `create` holds.
    HANDLE folder(const fs::path& path, const std::vector<std::string>& parts, std::size_t count, bool create = true) {
        open_dest(path);
        // Each part opened must be one plain name; the callers' name rules
        // ensure most of it, this keeps the writer safe on its own. All are
        // checked before anything is made.
        std::vector<std::wstring> names;
        names.reserve(count);
        for (std::size_t i = 0; i < count; ++i) names.push_back(plain_name(parts[i]));
        if (count == 0) return dest.h;
        std::string key = folder_key(parts, count);
        if (!cached.empty() && key == cached_key) return cached.back().h;
        std::vector<Handle> chain;
        chain.reserve(count);
        HANDLE parent = dest.h;
        for (std::size_t i = 0; i < count; ++i) {
            chain.push_back(open_folder(parent, names[i], create));
            parent = chain.back().h;
        }
        cached_key = std::move(key);
        cached = std::move(chain);
        return cached.back().h;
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
    HANDLE h = nullptr;
    // A new file only: nothing already there is opened, a link least of all.
    const NTSTATUS status = open_at(dir, name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, FILE_CREATE,
                                    FILE_NON_DIRECTORY_FILE, h);
    if (status == STATUS_OK) return files::Writer(reinterpret_cast<std::intptr_t>(h));
    if (status != NAME_COLLISION && status != FILE_IS_A_DIRECTORY) throw status_error(status);
    return replace_entry(dir, name);
}

files::Reader ConfinedWriter::open_file(const std::vector<std::string>& parts) {
    if (parts.empty()) throw win::os_error(ERROR_INVALID_PARAMETER);
    const std::wstring name = plain_name(parts.back());
    HANDLE dir = state_->folder(dest_, parts, parts.size() - 1, false);
    HANDLE h = nullptr;
    const NTSTATUS status =
        open_at(dir, name, GENERIC_READ | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, h);
    if (status != STATUS_OK) throw status_error(status);
    Handle file(h);
    if ((attributes_of(file.h).FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || listed_as_reparse_point(dir, name))
        throw win::os_error(STOPPED_ON_LINK);
    if (::GetFileType(file.h) != FILE_TYPE_DISK) throw win::os_error(ERROR_INVALID_PARAMETER);
    return files::Reader(reinterpret_cast<std::intptr_t>(file.release()));
}

}  // namespace qsp
