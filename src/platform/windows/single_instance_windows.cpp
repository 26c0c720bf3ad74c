// Windows guard: a named mutex in the session's namespace marks the running
// instance; a named pipe of this user and session receives forwarded starts.
#include "platform/single_instance.hpp"

#include "platform/windows/win_text.hpp"

#include <shellapi.h>

#include <chrono>
#include <thread>

namespace qsp {
namespace {

// Keys the pipe on the session and the user as well as the identifier, so starts from another user
// or session reach a different pipe; if GetUserNameW fails, the name ends with an empty user part.
std::wstring pipe_name(const std::string& identifier) {
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    wchar_t user[257] = L"";
    DWORD len = 257;
    if (!::GetUserNameW(user, &len)) user[0] = 0;
    return L"\\\\.\\pipe\\" + win::widen(identifier) + L"-" + std::to_wstring(session) + L"-" + user;
}

class WindowsSingleInstance final : public SingleInstance {
public:
    WindowsSingleInstance(HANDLE mutex, std::wstring pipe) : mutex_(mutex), pipe_(std::move(pipe)) {}
    // Once listen has started the detached pipe thread, the mutex handle stays open for the rest
    // of the process, so later starts keep finding it.
    ~WindowsSingleInstance() override {
        if (!listening_ && mutex_) ::CloseHandle(mutex_);
    }

    void listen(std::function<void(ForwardedStart)> on_start) override {
        if (listening_) return;
        listening_ = true;
        std::wstring name = pipe_;
        // The thread takes copies of the name and the callback because it is detached and can
        // outlive this object.
        std::thread([name, on_start = std::move(on_start)] {
            for (;;) {
                HANDLE pipe = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                                     PIPE_REJECT_REMOTE_CLIENTS,
                                                 PIPE_UNLIMITED_INSTANCES, 0, 65536, 0, nullptr);
                // If no pipe instance can be made, the thread ends and later starts are no longer
                // received.
                if (pipe == INVALID_HANDLE_VALUE) return;
                // A client that connected between the create and the connect makes
                // ConnectNamedPipe fail with ERROR_PIPE_CONNECTED, which still counts as
                // connected.
                BOOL connected = ::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
                std::string msg;
                if (connected) {
                    char buf[4096];
                    DWORD n = 0;
                    // Reads until the client closes its end or at least 1 MiB (1,048,576 bytes)
                    // has arrived.
                    while (msg.size() < (1u << 20) && ::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
                        msg.append(buf, n);
                    }
                }
                ::DisconnectNamedPipe(pipe);
                ::CloseHandle(pipe);
                ForwardedStart start;
                // A message that does not decode is dropped without calling on_start.
                if (connected && decode_forwarded_start(msg, start)) on_start(std::move(start));
            }
        }).detach();
    }

private:
    HANDLE mutex_;
    std::wstring pipe_;
    bool listening_ = false;
};

void forward(const std::wstring& pipe, const ForwardedStart& start) {
    std::string msg = encode_forwarded_start(start);
    // Retries for up to three seconds while no pipe instance can be opened; after the deadline the
    // start is given up without an error.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        HANDLE h = ::CreateFileW(pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            ::WriteFile(h, msg.data(), static_cast<DWORD>(msg.size()), &written, nullptr);
            ::FlushFileBuffers(h);
            ::CloseHandle(h);
            return;
        }
        if (::GetLastError() == ERROR_PIPE_BUSY) {
            ::WaitNamedPipeW(pipe.c_str(), 200);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& identifier, const ForwardedStart& start) {
    std::wstring mutex_name = L"Local\\" + win::widen(identifier);
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutex_name.c_str());
    // Read at once, before pipe_name's own calls can overwrite the last error.
    DWORD err = ::GetLastError();
    std::wstring pipe = pipe_name(identifier);
    // When another instance made the mutex, CreateMutexW opens it and reports
    // ERROR_ALREADY_EXISTS, which marks this as a second start.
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
    // Asked with no buffer, GetCurrentDirectoryW returns the size including the terminator, and
    // the second call returns the length without it: for C:\a the string is made 5 long and cut to
    // 4.
    DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring cwd(n, L'\0');
    n = ::GetCurrentDirectoryW(n, cwd.data());
    cwd.resize(n);
    s.cwd = win::narrow(cwd);
    return s;
}

}  // namespace qsp
