// Files and folders through Win32 calls. Files are opened sharing reading,
// writing and removal wherever others may need them meanwhile; links and
// junctions (reparse points) are never entered when removing.
#include "platform/files.hpp"

#include "platform/windows/long_path.hpp"
#include "platform/windows/owner_mark.hpp"
#include "platform/windows/win_error.hpp"
#include "platform/windows/win_text.hpp"

#include <aclapi.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qsp::files {

namespace fs = std::filesystem;

namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t from_handle(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

struct HandleGuard {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit HandleGuard(HANDLE handle = INVALID_HANDLE_VALUE) : h(handle) {}
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    ~HandleGuard() {
        if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
    }
    HANDLE release() { return std::exchange(h, INVALID_HANDLE_VALUE); }
};

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

void write_all(HANDLE h, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD wrote = 0;
        if (!::WriteFile(h, p, chunk, &wrote, nullptr)) throw win::last_error();
        p += wrote;
        size -= wrote;
    }
}

std::uint64_t size_of(HANDLE h) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(h, &size)) throw win::last_error();
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::uint64_t position_of(HANDLE h) {
    LARGE_INTEGER zero{};
    LARGE_INTEGER at{};
    if (!::SetFilePointerEx(h, zero, &at, FILE_CURRENT)) throw win::last_error();
    return static_cast<std::uint64_t>(at.QuadPart);
}

void seek_to(HANDLE h, std::uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) throw win::last_error();
}

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

// ---- reading -----------------------------------------------------------------

Reader Reader::open(const fs::path& path, ReadOptions options) {
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (options.sequential ? FILE_FLAG_SEQUENTIAL_SCAN : 0);
    HandleGuard in(::CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, flags, nullptr));
    if (in.h == INVALID_HANDLE_VALUE) throw win::last_error();
    // A folder cannot be opened this way; a pipe or a device can.
    if (options.regular_only && ::GetFileType(in.h) != FILE_TYPE_DISK) throw win::os_error(ERROR_INVALID_PARAMETER);
    return Reader(from_handle(in.release()));
}

std::size_t Reader::read(void* buffer, std::size_t size) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(as_handle(handle_.get()), buffer, want, &got, nullptr)) {
        // The writing end of a pipe has closed: the end of the data.
        if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
        throw win::last_error();
    }
    return got;
}

std::uint64_t Reader::size() { return size_of(as_handle(handle_.get())); }

std::uint64_t Reader::position() { return position_of(as_handle(handle_.get())); }

void Reader::seek(std::uint64_t offset) { seek_to(as_handle(handle_.get()), offset); }

// ---- mapping -----------------------------------------------------------------

static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t), "a view spans a file of any size");

MappedFile MappedFile::open(const fs::path& path, ReadOptions options) {
    Reader in = Reader::open(path, options);
    const std::uint64_t size = in.size();
    if (size == 0) return MappedFile();
    // Sized as the file was measured: a file cut short since fails here
    // (a read-only mapping cannot grow its file), and while the mapping
    // lives the system refuses to cut the file.
    HandleGuard mapping(::CreateFileMappingW(as_handle(in.handle_.get()), nullptr, PAGE_READONLY,
                                             static_cast<DWORD>(size >> 32), static_cast<DWORD>(size & 0xFFFFFFFFu),
                                             nullptr));
    if (mapping.h == nullptr) throw win::last_error();
    // The view keeps the mapping, and the mapping the file.
    const void* view = ::MapViewOfFile(mapping.h, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
    if (view == nullptr) throw win::last_error();
    return MappedFile(view, static_cast<std::size_t>(size));
}

void MappedFile::unmap() noexcept {
    if (data_ != nullptr) ::UnmapViewOfFile(data_);
    data_ = nullptr;
    size_ = 0;
}

// ---- writing -----------------------------------------------------------------

Writer Writer::create_new(const fs::path& path) {
    // CREATE_NEW fails for any existing name, a link included.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw win::last_error();
    return Writer(from_handle(h));
}

Writer Writer::create_or_truncate(const fs::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw win::last_error();
    return Writer(from_handle(h));
}

void Writer::write(const void* data, std::size_t size) { write_all(as_handle(handle_.get()), data, size); }

void Writer::seek(std::uint64_t offset) { seek_to(as_handle(handle_.get()), offset); }

std::uint64_t Writer::size() { return size_of(as_handle(handle_.get())); }

void Writer::set_size(std::uint64_t size) {
    HANDLE h = as_handle(handle_.get());
    const std::uint64_t at = position_of(h);
    seek_to(h, size);
    if (!::SetEndOfFile(h)) throw win::last_error();
    seek_to(h, at);
}

void Writer::set_times(std::int64_t seconds, std::int64_t nanoseconds) {
    // FILETIME: 100-nanosecond steps since 1601-01-01 00:00 UTC.
    constexpr std::int64_t SECONDS_FROM_1601_TO_1970 = 11644473600;
    const std::int64_t ticks = (seconds + SECONDS_FROM_1601_TO_1970) * 10000000 + nanoseconds / 100;
    if (ticks < 0) throw win::os_error(ERROR_INVALID_PARAMETER);
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu);
    t.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
    if (!::SetFileTime(as_handle(handle_.get()), nullptr, &t, &t)) throw win::last_error();
}

void Writer::make_read_only() {
    HANDLE h = as_handle(handle_.get());
    FILE_BASIC_INFO info{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) throw win::last_error();
    // Zero times leave the file's times as they are.
    info.CreationTime.QuadPart = info.LastAccessTime.QuadPart = 0;
    info.LastWriteTime.QuadPart = info.ChangeTime.QuadPart = 0;
    info.FileAttributes |= FILE_ATTRIBUTE_READONLY;
    if (!::SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info)) throw win::last_error();
}

void Writer::flush_to_disk() {
    if (!::FlushFileBuffers(as_handle(handle_.get()))) throw win::last_error();
}

void Writer::close() {
    const std::intptr_t h = handle_.release();
    if (h != -1 && !::CloseHandle(as_handle(h))) throw win::last_error();
}

void replace_file(const fs::path& path, std::string_view bytes, Flush flush) {
    const std::string id = std::to_string(::GetCurrentProcessId());
    fs::path temp;
    HandleGuard out;
    for (int attempt = 0; out.h == INVALID_HANDLE_VALUE; ++attempt) {
        temp = detail::replacement_temp_path(path, id);
        out.h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out.h == INVALID_HANDLE_VALUE && (::GetLastError() != ERROR_FILE_EXISTS || attempt >= 100))
            throw win::last_error();
    }
    try {
        write_all(out.h, bytes.data(), bytes.size());
        if (flush == Flush::Disk && !::FlushFileBuffers(out.h)) throw win::last_error();
        if (!::CloseHandle(out.release())) throw win::last_error();
        // Another program (a virus scanner, an indexer) may hold the old file
        // open for a moment; try the replacement a few times before giving up.
        for (int attempt = 0;; ++attempt) {
            const DWORD through = flush == Flush::Disk ? MOVEFILE_WRITE_THROUGH : 0;
            if (::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | through)) break;
            const DWORD code = ::GetLastError();
            if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt >= 5)
                throw win::os_error(code);
            ::Sleep(20);
        }
    } catch (...) {
        if (out.h != INVALID_HANDLE_VALUE) ::CloseHandle(out.release());
        ::DeleteFileW(temp.c_str());
        throw;
    }
}

// ---- folders -----------------------------------------------------------------

namespace {

bool is_folder(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// The folder itself first; its parents only when they are missing. The
// system's own codes all the way (std::filesystem gives C library numbers).
void create_folders(const fs::path& path) {
    if (::CreateDirectoryW(path.c_str(), nullptr)) return;
    DWORD code = ::GetLastError();
    if (code == ERROR_PATH_NOT_FOUND) {
        const fs::path parent = path.parent_path();
        if (!parent.empty() && parent != path) {
            create_folders(parent);
            if (::CreateDirectoryW(path.c_str(), nullptr)) return;
            code = ::GetLastError();
        }
    }
    if (code == ERROR_ALREADY_EXISTS && is_folder(path)) return;
    throw win::os_error(code);
}

bool create_private_folder(const fs::path& path) {
    if (::CreateDirectoryW(path.c_str(), nullptr)) return true;
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
    throw win::os_error(code);
}

namespace {

// A failed removal of `path` with `code`: 0 when nothing is there any more
// (it went meanwhile), else the code. "Not found" alone is not believed: a
// fresh look must find nothing either.
DWORD unless_gone(const std::wstring& path, DWORD code) {
    if (!is_missing(code)) return code;
    if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return code;
    return is_missing(::GetLastError()) ? 0 : code;
}

DWORD remove_entry(const std::wstring& path, DWORD attributes);

// Removes everything inside the folder (a path in its \\?\ form) but the
// entry named `keep`; gives 0 or the first error.
DWORD empty_folder(const std::wstring& folder, const std::wstring& keep = std::wstring()) {
    struct Child {
        std::wstring name;
        DWORD attributes;
    };
    std::vector<Child> children;
    WIN32_FIND_DATAW found;
    HANDLE find =
        ::FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        return code == ERROR_FILE_NOT_FOUND ? 0 : code;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L".." || (!keep.empty() && name == keep)) continue;
        children.push_back({name, found.dwFileAttributes});
    } while (::FindNextFileW(find, &found));
    const DWORD listing = ::GetLastError();
    ::FindClose(find);
    DWORD first_error = listing == ERROR_NO_MORE_FILES ? 0 : listing;
    for (const Child& c : children) {
        const DWORD code = remove_entry(folder + L"\\" + c.name, c.attributes);
        if (code != 0 && first_error == 0) first_error = code;
    }
    return first_error;
}

// Removes one entry (a path in its \\?\ form): a folder with its content, a
// link, junction or volume mount point as a link (never entered), a file
// (read-only or not).
DWORD remove_entry(const std::wstring& path, DWORD attributes) {
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    DWORD first_error = 0;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (!link) first_error = empty_folder(path);
        if (!::RemoveDirectoryW(path.c_str())) {
            const DWORD code = unless_gone(path, ::GetLastError());
            if (first_error == 0) first_error = code;
        }
        return first_error;
    }
    if (!link && (attributes & FILE_ATTRIBUTE_READONLY))
        ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    if (!::DeleteFileW(path.c_str())) return unless_gone(path, ::GetLastError());
    return 0;
}

}  // namespace

void remove_tree(const fs::path& path) {
    const std::wstring full = win::long_path(path);
    // The attributes of the name itself: a link reports itself, not its target.
    const DWORD attributes = ::GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        if (is_missing(code)) return;
        throw win::os_error(code);
    }
    const DWORD code = remove_entry(full, attributes);
    if (code != 0) throw win::os_error(code);
}

// ---- owner marks ---------------------------------------------------------------
//
// The mark is created held: opened with removal rights and shared for
// reading only, so that while its owner lives nobody else can open it for
// writing or removal, and no sweep can open it at all (a sweep asks for it
// unshared). The system closes the handle with the process. A mark may also
// name a process that works in the folder beside its owner (an update
// installer, win::share_owner_mark): "process <id> <creation time>\n", the
// time in 100-nanosecond steps since 1601; while that process runs, no
// sweep takes the folder either.

namespace {

// The security identifiers that stand for this process's user: its user,
// and the default owner it gives what it creates (for an administrator's
// elevated process, the administrators' group).
std::vector<std::vector<unsigned char>> own_identities() {
    std::vector<std::vector<unsigned char>> out;
    HANDLE t = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &t)) return out;
    HandleGuard token(t);
    for (TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
        DWORD size = 0;
        ::GetTokenInformation(t, kind, nullptr, 0, &size);
        if (size == 0) continue;
        std::vector<unsigned char> buffer(size);
        if (!::GetTokenInformation(t, kind, buffer.data(), size, &size)) continue;
        PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                     : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
        if (sid == nullptr || !::IsValidSid(sid)) continue;
        const auto* bytes = static_cast<const unsigned char*>(sid);
        out.emplace_back(bytes, bytes + ::GetLengthSid(sid));
    }
    return out;
}

bool owned_by(HANDLE h, const std::vector<std::vector<unsigned char>>& identities) {
    PSID file_owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &file_owner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS)
        return false;
    bool same = false;
    for (const std::vector<unsigned char>& sid : identities)
        if (file_owner != nullptr && ::EqualSid(file_owner, const_cast<unsigned char*>(sid.data()))) same = true;
    ::LocalFree(descriptor);
    return same;
}

bool mark_for_removal(HANDLE h) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

std::uint64_t ticks_of(const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

std::string sharing_record(DWORD process_id, std::uint64_t created) {
    return "process " + std::to_string(process_id) + " " + std::to_string(created) + "\n";
}

// Whether the mark (open at its start) names a process that still runs: the
// process of that id exists and was created at the recorded time. A process
// that exists but cannot be asked counts as running.
bool sharing_process_runs(HANDLE mark) {
    char buffer[64];
    DWORD got = 0;
    if (!::ReadFile(mark, buffer, sizeof buffer, &got, nullptr) || got == 0) return false;
    const std::string_view text(buffer, got);
    const std::string_view head = "process ";
    DWORD id = 0;
    std::uint64_t created = 0;
    if (!text.starts_with(head)) return false;
    const char* end = buffer + got;
    const auto [after_id, id_error] = std::from_chars(buffer + head.size(), end, id);
    if (id_error != std::errc() || after_id == end) return false;
    const auto [after_time, time_error] = std::from_chars(after_id + 1, end, created);
    // Only the exact record counts.
    if (time_error != std::errc() || sharing_record(id, created) != text) return false;
    HandleGuard process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    if (process.h == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
    FILETIME start, exited, kernel, user;
    DWORD exit_code = 0;
    if (!::GetProcessTimes(process.h, &start, &exited, &kernel, &user) || ticks_of(start) != created) return false;
    return ::GetExitCodeProcess(process.h, &exit_code) && exit_code == STILL_ACTIVE;
}

// One candidate of the sweep (its path in the \\?\ form). The folder is
// opened as itself (a link is not followed) and must be a real folder of
// this user; its mark must be a regular file that can be opened unshared,
// which only succeeds once no process holds it any more, and must name no
// process that still runs. The mark is held unshared through the removal
// and goes last.
bool remove_if_owner_gone(const std::wstring& folder, const std::wstring& mark_name,
                          const std::vector<std::vector<unsigned char>>& owner) {
    HandleGuard dir(::CreateFileW(folder.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (dir.h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(dir.h, &info)) return false;
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    if (!owned_by(dir.h, owner)) return false;

    const std::wstring mark_path = folder + L"\\" + mark_name;
    HandleGuard mark(::CreateFileW(mark_path.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (mark.h == INVALID_HANDLE_VALUE) return false;  // not marked, or the owner lives
    if (!::GetFileInformationByHandle(mark.h, &info)) return false;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    if (::GetFileType(mark.h) != FILE_TYPE_DISK) return false;
    if (sharing_process_runs(mark.h)) return false;

    ::CloseHandle(dir.release());
    // A folder that could be emptied only in part keeps its mark, for the
    // next sweep to try again.
    if (empty_folder(folder, mark_name) != 0) return false;
    if (!mark_for_removal(mark.h)) return false;
    ::CloseHandle(mark.release());
    return ::RemoveDirectoryW(folder.c_str()) != FALSE;
}

}  // namespace

OwnerMark OwnerMark::create(const fs::path& folder, std::string_view mark_name) noexcept {
    OwnerMark out;
    try {
        const std::wstring mark = win::long_path(folder) + L"\\" + win::widen(std::string(mark_name));
        HANDLE h = ::CreateFileW(mark.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            out.handle_ = OwnedHandle(from_handle(h));
            out.name_ = std::string(mark_name);
        }
    } catch (...) {}
    return out;
}

void OwnerMark::remove_folder(const fs::path& folder) noexcept {
    try {
        if (!held()) {
            remove_tree(folder);
            return;
        }
        // Everything but the held mark first; the mark, then the folder, only
        // when nothing else is left. What could be removed only in part
        // stays marked, for a sweep once the mark is let go of.
        const std::wstring full = win::long_path(folder);
        if (empty_folder(full, win::widen(name_)) == 0 && mark_for_removal(as_handle(handle_.get()))) {
            release();
            ::RemoveDirectoryW(full.c_str());
        }
    } catch (...) {}
    release();
}

std::size_t remove_abandoned_folders(const fs::path& parent, std::string_view mark_name,
                                     const std::function<bool(std::string_view name)>& is_candidate) noexcept {
    try {
        const std::wstring mark = win::widen(std::string(mark_name));
        const std::wstring folder = win::long_path(parent);
        std::vector<std::wstring> candidates;
        WIN32_FIND_DATAW found;
        HANDLE find =
            ::FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
        if (find == INVALID_HANDLE_VALUE) return 0;
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            if (is_candidate(win::narrow(name))) candidates.push_back(name);
        } while (::FindNextFileW(find, &found));
        ::FindClose(find);
        const std::vector<std::vector<unsigned char>> owner = own_identities();
        std::size_t removed = 0;
        for (const std::wstring& name : candidates)
            if (remove_if_owner_gone(folder + L"\\" + name, mark, owner)) ++removed;
        return removed;
    } catch (...) {
        return 0;
    }
}

}  // namespace qsp::files

namespace qsp::win {

void share_owner_mark(const files::OwnerMark& mark, HANDLE process) noexcept {
    if (!mark.held()) return;
    try {
        FILETIME created, exited, kernel, user;
        const DWORD id = ::GetProcessId(process);
        if (id == 0 || !::GetProcessTimes(process, &created, &exited, &kernel, &user)) return;
        const std::string record = files::sharing_record(id, files::ticks_of(created));
        HANDLE h = reinterpret_cast<HANDLE>(mark.native_handle());
        LARGE_INTEGER start{};
        DWORD wrote = 0;
        if (::SetFilePointerEx(h, start, nullptr, FILE_BEGIN) &&
            ::WriteFile(h, record.data(), static_cast<DWORD>(record.size()), &wrote, nullptr))
            ::SetEndOfFile(h);
    } catch (...) {}
}

}  // namespace qsp::win
