/*
 * Windows side of starting a child program with its standard output and error captured through
 * pipes. start builds one command line from the widened, quoted program and arguments, creates two
 * pipes and hands only their write ends to the child. ChildProcess then owns the process and
 * thread handles and the two read ends, which take_stdout and take_stderr can move out for
 * read_to_end. try_wait and wait store the exit code once, so later calls return it without
 * touching the handle.
 */
#include "platform/child_process.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <utility>

#include "base/error.hpp"
#include "platform/paths.hpp"
#include "platform/windows/win_error.hpp"
#include "platform/windows/win_text.hpp"

namespace qsp {

namespace {
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t from_handle(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

// Closes a handle still held when start leaves, on success or by an exception; release hands it
// over instead. Both nullptr and INVALID_HANDLE_VALUE count as none.
struct HandleGuard {
    HANDLE h = nullptr;
    ~HandleGuard() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
    HANDLE release() { return std::exchange(h, nullptr); }
};
}  // namespace

std::string ChildPipe::read_to_end() noexcept {
    std::string out;
    if (!valid()) return out;
    char buf[8192];
    for (;;) {
        DWORD n = 0;
        // A failed read, which includes the broken pipe once every write end is closed, or a read
        // of zero bytes ends the loop.
        if (!::ReadFile(as_handle(handle_.get()), buf, sizeof buf, &n, nullptr) || n == 0) break;
        try {
            out.append(buf, n);
        } catch (...) {
            break;
        }
    }
    close();
    return out;
}

ChildProcess ChildProcess::start(const std::string& program, const std::vector<std::string>& args) {
    // The pipes are created non-inheritable; only the two write ends are
    // made inheritable and handed to this child through an explicit handle
    // list, so that no other child started meanwhile receives them.
    HandleGuard out_read, out_write, err_read, err_write;
    if (!::CreatePipe(&out_read.h, &out_write.h, nullptr, 0)) throw win::last_error();
    if (!::CreatePipe(&err_read.h, &err_write.h, nullptr, 0)) throw win::last_error();
    if (!::SetHandleInformation(out_write.h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) throw win::last_error();
    if (!::SetHandleInformation(err_write.h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) throw win::last_error();

    HANDLE inherit[2] = {out_write.h, err_write.h};
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    // attr_size was filled by the sizing call above, whose expected failure is ignored; this
    // string is the storage the list lives in.
    std::string attr_buf(attr_size, '\0');
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) throw win::last_error();
    // Declared after attr_buf, so the list is deleted on every path out before its storage goes.
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
    } attr_guard{attrs};
    // CreateProcessW is called with bInheritHandles TRUE, but this list limits inheritance to
    // these two handles, which must already be inheritable.
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                     nullptr))
        throw win::last_error();

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    // Standard input is this process's own; only output and error are redirected.
    si.StartupInfo.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.StartupInfo.hStdOutput = out_write.h;
    si.StartupInfo.hStdError = err_write.h;
    si.lpAttributeList = attrs;

    // No application name is passed, so CreateProcessW takes the program from this quoted first
    // word; each argument is quoted on its own and joined with one space.
    std::wstring line = win::quote_argument(win::widen(program));
    for (const auto& a : args) line += L' ' + win::quote_argument(win::widen(a));

    PROCESS_INFORMATION pi{};
    // line.data() is a writable buffer because CreateProcessW may modify it.
    // EXTENDED_STARTUPINFO_PRESENT makes it read the attribute list; CREATE_NO_WINDOW keeps a
    // console program without a window.
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                          nullptr, &si.StartupInfo, &pi))
        throw win::last_error();

    // The guards still hold both write ends, which close on return; if this process kept one open,
    // read_to_end would never reach the end of the output.
    ChildProcess child;
    child.process_ = from_handle(pi.hProcess);
    child.thread_ = from_handle(pi.hThread);
    child.stdout_ = ChildPipe(from_handle(out_read.release()));
    child.stderr_ = ChildPipe(from_handle(err_read.release()));
    return child;  // our copies of the write ends close here
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(std::exchange(other.process_, -1)),
      thread_(std::exchange(other.thread_, -1)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

// Closes this object's own handles before taking over the other's; other keeps -1 handles and no
// exit code.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        close_handles();
        process_ = std::exchange(other.process_, -1);
        thread_ = std::exchange(other.thread_, -1);
        exit_code_ = std::exchange(other.exit_code_, std::nullopt);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { close_handles(); }

ChildPipe ChildProcess::take_stdout() noexcept { return std::move(stdout_); }
ChildPipe ChildProcess::take_stderr() noexcept { return std::move(stderr_); }

// Polls with a zero timeout: no value while the child still runs. A moved-from object without a
// stored code throws ERROR_INVALID_HANDLE.
std::optional<int> ChildProcess::try_wait() {
    if (exit_code_) return exit_code_;
    if (process_ == -1) throw win::os_error(ERROR_INVALID_HANDLE);
    DWORD r = ::WaitForSingleObject(as_handle(process_), 0);
    if (r == WAIT_TIMEOUT) return std::nullopt;
    if (r != WAIT_OBJECT_0) throw win::last_error();
    DWORD code = 0;
    if (!::GetExitCodeProcess(as_handle(process_), &code)) throw win::last_error();
    // The DWORD code is converted to int, so codes above INT_MAX, such as exception status codes,
    // come out negative.
    exit_code_ = static_cast<int>(code);
    return exit_code_;
}

int ChildProcess::wait() {
    if (exit_code_) return *exit_code_;
    if (process_ == -1) throw win::os_error(ERROR_INVALID_HANDLE);
    if (::WaitForSingleObject(as_handle(process_), INFINITE) != WAIT_OBJECT_0) throw win::last_error();
    DWORD code = 0;
    if (!::GetExitCodeProcess(as_handle(process_), &code)) throw win::last_error();
    exit_code_ = static_cast<int>(code);
    return *exit_code_;
}

// Each handle is set to -1 as it closes, so a second call, from the destructor after a move
// assignment, closes nothing twice.
void ChildProcess::close_handles() noexcept {
    stdout_.close();
    stderr_.close();
    if (thread_ != -1) ::CloseHandle(as_handle(std::exchange(thread_, -1)));
    if (process_ != -1) ::CloseHandle(as_handle(std::exchange(process_, -1)));
}

// A path is passed as an argument in its display form: its UTF-8 text, with unpaired surrogates as
// U+FFFD.
std::string path_argument(const std::filesystem::path& path) { return path_display(path); }

}  // namespace qsp
