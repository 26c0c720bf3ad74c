// Windows guard: a named mutex in the session's namespace marks the running
// instance; a named pipe of this user and session receives forwarded starts.
// Every wait on the pipe has a deadline, on both sides, so that neither a
// stopped instance nor a stalled second start holds the other for ever.
#include "platform/single_instance.hpp"

#include "platform/unwaited_work.hpp"
#include "platform/windows/single_instance.hpp"
#include "platform/windows/win_text.hpp"

#include <shellapi.h>

#include <algorithm>
#include <chrono>

namespace qsp {

std::wstring win::single_instance_pipe_name(const std::string& identifier) {
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    wchar_t user[257] = L"";
    DWORD len = 257;
    if (!::GetUserNameW(user, &len)) user[0] = 0;
    return L"\\\\.\\pipe\\" + win::widen(identifier) + L"-" + std::to_wstring(session) + L"-" + user;
}

namespace {

using Clock = std::chrono::steady_clock;

DWORD ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

// One overlapped transfer on a pipe opened for overlapped I/O: the bytes
// moved, or false when it failed or did not end before the deadline (it is
// then cancelled). INFINITE as the wait waits without a deadline.
class Overlapped {
public:
    Overlapped() { ov_.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() {
        if (ov_.hEvent) ::CloseHandle(ov_.hEvent);
    }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;

    bool ready() const { return ov_.hEvent != nullptr; }

    // `started` is the result of the call given &ov(); finishes it.
    bool finish(HANDLE h, BOOL started, DWORD wait_ms, DWORD& moved) {
        moved = 0;
        if (!started) {
            DWORD err = ::GetLastError();
            if (err == ERROR_PIPE_CONNECTED) return true;
            if (err != ERROR_IO_PENDING) return false;
            if (::WaitForSingleObject(ov_.hEvent, wait_ms) != WAIT_OBJECT_0) {
                ::CancelIoEx(h, &ov_);
                ::GetOverlappedResult(h, &ov_, &moved, TRUE);
                return false;
            }
        }
        return ::GetOverlappedResult(h, &ov_, &moved, FALSE) != FALSE;
    }

    OVERLAPPED* ov() {
        ::ResetEvent(ov_.hEvent);
        ov_.Offset = ov_.OffsetHigh = 0;
        return &ov_;
    }

private:
    OVERLAPPED ov_{};
};

// Reads one message until the client closes, giving up after
// RECEIVE_DEADLINE_MS; a message longer than MAX_FORWARDED_START_BYTES is cut
// off there.
ReceivedMessage read_message(HANDLE pipe, std::string& out) {
    Overlapped io;
    if (!io.ready()) return ReceivedMessage::Failed;
    auto deadline = Clock::now() + std::chrono::milliseconds(RECEIVE_DEADLINE_MS);
    char buf[4096];
    while (out.size() < MAX_FORWARDED_START_BYTES) {
        DWORD want = static_cast<DWORD>(std::min(sizeof buf, MAX_FORWARDED_START_BYTES - out.size()));
        DWORD n = 0;
        if (!io.finish(pipe, ::ReadFile(pipe, buf, want, nullptr, io.ov()), ms_left(deadline), n)) {
            return ::GetLastError() == ERROR_BROKEN_PIPE ? ReceivedMessage::Whole : ReceivedMessage::Failed;
        }
        out.append(buf, n);
    }
    // Exactly at the limit the client may have closed right after.
    char extra;
    DWORD n = 0;
    bool more = io.finish(pipe, ::ReadFile(pipe, &extra, 1, nullptr, io.ov()), ms_left(deadline), n) && n > 0;
    return !more && ::GetLastError() == ERROR_BROKEN_PIPE ? ReceivedMessage::Whole : ReceivedMessage::CutOff;
}

class WindowsSingleInstance final : public SingleInstance {
public:
    WindowsSingleInstance(HANDLE mutex, std::wstring pipe) : mutex_(mutex), pipe_(std::move(pipe)) {}
    ~WindowsSingleInstance() override {
        if (!listening_ && mutex_) ::CloseHandle(mutex_);
    }

    void listen(std::function<void(ForwardedStart)> on_start) override {
        if (listening_) return;
        listening_ = true;
        std::wstring name = pipe_;
        // The listener runs as long as the process; nobody joins it.
        run_unwaited([name, on_start = std::move(on_start)] {
            Overlapped io;
            if (!io.ready()) return;
            for (;;) {
                HANDLE pipe =
                    ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                       PIPE_UNLIMITED_INSTANCES, 0, 65536, 0, nullptr);
                if (pipe == INVALID_HANDLE_VALUE) return;
                // Waiting for the next second start has no deadline; reading it has.
                // A client may have connected, written and closed its end before
                // this call (ERROR_NO_DATA): what it wrote is still there to read.
                DWORD unused = 0;
                BOOL started = ::ConnectNamedPipe(pipe, io.ov());
                bool connected =
                    (!started && ::GetLastError() == ERROR_NO_DATA) || io.finish(pipe, started, INFINITE, unused);
                std::string msg;
                ReceivedMessage got = connected ? read_message(pipe, msg) : ReceivedMessage::Failed;
                ::DisconnectNamedPipe(pipe);
                ::CloseHandle(pipe);
                if (std::optional<ForwardedStart> start = received_start(got, msg)) on_start(std::move(*start));
            }
        });
    }

private:
    HANDLE mutex_;
    std::wstring pipe_;
    bool listening_ = false;
};

// Writes the whole message before the deadline. Nothing is flushed: what a
// client wrote stays readable after it closes its end, and a flush would
// wait, without a deadline, for a reader that may be stopped.
void write_message(HANDLE h, const std::string& msg, Clock::time_point deadline) {
    Overlapped io;
    if (!io.ready()) return;
    size_t off = 0;
    while (off < msg.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(msg.size() - off, 65536));
        DWORD n = 0;
        if (!io.finish(h, ::WriteFile(h, msg.data() + off, chunk, nullptr, io.ov()), ms_left(deadline), n) || n == 0) {
            return;
        }
        off += n;
    }
}

// Hands the start over within FORWARD_DEADLINE_MS, whatever the running
// instance does: waits for a free pipe instance in short steps and writes
// with overlapped I/O under the same deadline.
void forward(const std::wstring& pipe, const ForwardedStart& start) {
    std::string msg = encode_forwarded_start(start);
    // The user started this process, so it may bring a window to the front;
    // the running instance, which brings its window forward for this start,
    // may not unless it is let.
    ::AllowSetForegroundWindow(ASFW_ANY);
    auto deadline = Clock::now() + std::chrono::milliseconds(FORWARD_DEADLINE_MS);
    while (DWORD left = ms_left(deadline)) {
        HANDLE h = ::CreateFileW(pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            write_message(h, msg, deadline);
            ::CloseHandle(h);
            return;
        }
        if (::GetLastError() == ERROR_PIPE_BUSY) {
            ::WaitNamedPipeW(pipe.c_str(), std::min<DWORD>(left, 200));
        } else {
            // Not there yet: the running instance may still be setting up its pipe.
            ::Sleep(std::min<DWORD>(left, 50));
        }
    }
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& identifier, const ForwardedStart& start) {
    std::wstring mutex_name = L"Local\\" + win::widen(identifier);
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutex_name.c_str());
    DWORD err = ::GetLastError();
    std::wstring pipe = win::single_instance_pipe_name(identifier);
    if (mutex != nullptr && err == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(mutex);
        forward(pipe, start);
        return nullptr;
    }
    // No mutex can be made: run without a guard rather than not at all.
    return std::make_unique<WindowsSingleInstance>(mutex, pipe);
}

ForwardedStart current_start() {
    ForwardedStart s;
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    for (int i = 1; argv != nullptr && i < argc; ++i) s.args.push_back(win::narrow(argv[i]));
    if (argv) ::LocalFree(argv);
    DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring cwd(n, L'\0');
    n = ::GetCurrentDirectoryW(n, cwd.data());
    cwd.resize(n);
    s.cwd = win::narrow(cwd);
    return s;
}

}  // namespace qsp
