#include "state/state_file.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "platform/paths.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qsp {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> g_temp_counter{0};

// The file that a write should replace: where a link points, when it does.
fs::path write_target(const fs::path& file) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(file, ec))) {
        fs::path resolved = fs::canonical(file, ec);
        if (!ec) return resolved;
    }
    return file;
}

#ifdef _WIN32

[[noreturn]] void throw_last_error() { throw Error::os(static_cast<int>(GetLastError())); }

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

#else

[[noreturn]] void throw_errno(int code) { throw Error::os(code); }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

void write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

#endif

}  // namespace

bool state_file_metadata_ok(const fs::path& file) {
#ifdef _WIN32
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
#else
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0;
#endif
}

std::string read_utf8_file(const fs::path& file) {
    std::string text;
#ifdef _WIN32
    Handle in;
    in.h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in.h == INVALID_HANDLE_VALUE) throw_last_error();
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in.h, buf, sizeof buf, &got, nullptr)) throw_last_error();
        if (got == 0) break;
        text.append(buf, got);
    }
#else
    Fd in;
    in.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) throw_errno(errno);
    struct stat st {};
    if (::fstat(in.fd, &st) == 0 && S_ISREG(st.st_mode)) text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
#endif
    if (!utf8_is_valid(text)) throw Error("stream did not contain valid UTF-8");
    return text;
}

void create_folder_all(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Error::os(ec.value());
}

void write_state_file(const fs::path& file, std::string_view bytes) {
    const fs::path target = write_target(file);
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    // ".<name>.tmp-<process>-<n>" next to the file.
    auto temp_name = [&](const std::string& id) {
        fs::path t = folder / ".";
        t += target.filename().native();
        t += ".tmp-" + id + "-" + std::to_string(g_temp_counter++);
        return t;
    };

#ifdef _WIN32
    const std::string id = std::to_string(GetCurrentProcessId());
    fs::path temp;
    Handle out;
    for (int attempt = 0; out.h == INVALID_HANDLE_VALUE; ++attempt) {
        temp = temp_name(id);
        out.h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out.h == INVALID_HANDLE_VALUE && (GetLastError() != ERROR_FILE_EXISTS || attempt >= 100))
            throw_last_error();
    }
    try {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
            DWORD wrote = 0;
            if (!WriteFile(out.h, bytes.data() + done, chunk, &wrote, nullptr)) throw_last_error();
            done += wrote;
        }
        if (!FlushFileBuffers(out.h)) throw_last_error();
        CloseHandle(out.h);
        out.h = INVALID_HANDLE_VALUE;
        // Another program (a virus scanner, an indexer) may hold the old file
        // open for a moment; try the replace a few times before giving up.
        for (int attempt = 0;; ++attempt) {
            if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) break;
            const DWORD code = GetLastError();
            if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt >= 5) {
                SetLastError(code);
                throw_last_error();
            }
            Sleep(20);
        }
    } catch (...) {
        if (out.h != INVALID_HANDLE_VALUE) {
            CloseHandle(out.h);
            out.h = INVALID_HANDLE_VALUE;
        }
        DeleteFileW(temp.c_str());
        throw;
    }
#else
    const std::string id = std::to_string(::getpid());
    fs::path temp;
    Fd out;
    for (int attempt = 0; out.fd < 0; ++attempt) {
        temp = temp_name(id);
        out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out.fd < 0 && (errno != EEXIST || attempt >= 100)) throw_errno(errno);
    }
    try {
        // Keep the permissions of the file being replaced.
        struct stat old {};
        if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(out.fd, old.st_mode & 07777);
        write_all(out.fd, bytes);
        if (::fsync(out.fd) != 0) throw_errno(errno);
        if (::close(out.release()) != 0) throw_errno(errno);
        if (::rename(temp.c_str(), target.c_str()) != 0) throw_errno(errno);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // Make the rename itself durable; a failure here leaves a complete file.
    Fd dir;
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0) ::fsync(dir.fd);
#endif
}

std::mutex& settings_file_lock() {
    static std::mutex m;
    return m;
}

std::mutex& install_state_file_lock() {
    static std::mutex m;
    return m;
}

}  // namespace qsp
