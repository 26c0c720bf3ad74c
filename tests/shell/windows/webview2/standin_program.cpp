#include "shell/windows/webview2/standin_program.hpp"

#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/error.hpp"
#include "platform/paths.hpp"
#include "platform/unwaited_work.hpp"
#include "platform/update_installer.hpp"
#include "platform/windows/win_error.hpp"
#include "platform/windows/win_text.hpp"
#include "support/env_guard.hpp"
#include "support/test_env.hpp"
#include "support/sandbox.hpp"
#include "support/waits.hpp"

namespace qsp::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* PROGRAM = "quelm-sadrin-plugins.exe";
constexpr const char* STANDIN = "qsp-webview2-standin.dll";
constexpr const char* LOADER = "WebView2Loader.dll";
constexpr const char* PIPE_VARIABLE = "QSP_WEBVIEW2_STANDIN_PIPE";

// A literal backslash doubles, so split_line can tell it from an escape; a raw TAB or LF never
// reaches the pipe, where it would split a field or a line.
std::string escape_field(const std::string& field) {
    std::string out;
    for (char c : field) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

Fields split_line(const std::string& line) {
    Fields fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            char next = line[++i];
            fields.back() += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// Waits for an overlapped operation on the pipe; the bytes it moved.
bool finish(HANDLE pipe, OVERLAPPED& o, BOOL started, DWORD& moved) {
    // A call that finished at once also goes through GetOverlappedResult, which then returns
    // without waiting; any other failure gives false without waiting.
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
    return ::GetOverlappedResult(pipe, &o, &moved, TRUE) != FALSE;
}

// The running copies of the program that this test program started (for
// one that never reached the stand-in).
std::vector<DWORD> own_programs() {
    std::vector<DWORD> found;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == ::GetCurrentProcessId() && win::narrow(entry.szExeFile) == PROGRAM) {
            found.push_back(entry.th32ProcessID);
        }
    }
    ::CloseHandle(snapshot);
    return found;
}

// Reads a pipe to its end on a thread of its own, which nobody waits for: a
// process that the program started and that inherited the pipe (wine starts
// its desktop process from the first program that makes a window, when none
// runs yet) may hold it open for longer than the test runs.
std::shared_future<std::string> read_in_background(ChildPipe pipe) {
    // The promise and the pipe live in the lambda's shared pointers, so they outlast this call and
    // the StandinProgram; the shared future lets wait_for_exit wait with a time limit.
    auto promise = std::make_shared<std::promise<std::string>>();
    std::shared_future<std::string> read = promise->get_future().share();
    auto source = std::make_shared<ChildPipe>(std::move(pipe));
    run_unwaited([promise, source] { promise->set_value(source->read_to_end()); });
    return read;
}

}  // namespace

fs::path program_local_app_data() {
    // A sibling of the sandbox root, named after USERNAME.
    return sandbox_root().parent_path() / path_from_utf8(get_env("USERNAME").value_or("")) / "AppData" / "Local";
}

StandinProgram::StandinProgram(const std::vector<Fields>& first_orders) {
    // Keeps pipe names of instances in one test process apart; the process ID keeps those of
    // concurrent test processes apart, and FILE_FLAG_FIRST_PIPE_INSTANCE makes a clash fail rather
    // than share a pipe.
    static std::atomic<unsigned> counter{0};
    const fs::path built = running_program_path().parent_path();
    const fs::path folder = make_temp_dir("standin-program");
    fs::copy_file(built / PROGRAM, folder / PROGRAM);
    fs::copy_file(built / STANDIN, folder / LOADER);
    program_ = folder / PROGRAM;

    pipe_name_ = L"\\\\.\\pipe\\qsp-webview2-standin-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                 std::to_wstring(counter++);
    pipe_ = ::CreateNamedPipeW(
        pipe_name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 1 << 16, 1 << 16, 0, nullptr);
    if (pipe_ == INVALID_HANDLE_VALUE) throw Error("cannot create the stand-in's pipe", win::last_error());

    // Wine starts its desktop process for the first process that asks for
    // the desktop; started by the program, it would inherit the program's
    // output pipes and hold them open after the program ended.
    ::GetDesktopWindow();
    {
        // The variable is in place only while the child is started, which inherits it.
        EnvGuard variable(PIPE_VARIABLE, win::narrow(pipe_name_).c_str());
        child_.emplace(ChildProcess::start(path_argument(program_), {}));
    }
    // Both outputs are drained from the start, so the program never blocks on a full pipe.
    out_ = read_in_background(child_->take_stdout());
    err_ = read_in_background(child_->take_stderr());

    // The stand-in connects at the program's first call into it; a program
    // that ends before never does.
    OVERLAPPED o{};
    o.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL started = ::ConnectNamedPipe(pipe_, &o);
    DWORD error = started ? ERROR_SUCCESS : ::GetLastError();
    // ERROR_PIPE_CONNECTED means the client connected between creation and this call, which counts
    // as connected.
    if (error == ERROR_PIPE_CONNECTED || error == ERROR_SUCCESS) {
        connected_ = true;
    } else if (error == ERROR_IO_PENDING) {
        // Polls in 100 ms steps, so a program that ends before connecting ends the wait early
        // instead of after HANG_LIMIT.
        const auto deadline = std::chrono::steady_clock::now() + HANG_LIMIT;
        while (!connected_ && std::chrono::steady_clock::now() < deadline) {
            if (::WaitForSingleObject(o.hEvent, 100) == WAIT_OBJECT_0) {
                DWORD unused = 0;
                connected_ = ::GetOverlappedResult(pipe_, &o, &unused, FALSE) != FALSE;
                break;
            }
            if (child_->try_wait()) break;
        }
        // The pending connect is cancelled and awaited before the stack OVERLAPPED goes out of
        // scope, where the system could still write into it.
        if (!connected_) {
            ::CancelIoEx(pipe_, &o);
            DWORD unused = 0;
            ::GetOverlappedResult(pipe_, &o, &unused, TRUE);
        }
    }
    ::CloseHandle(o.hEvent);
    // Without a connection there is no reader thread, and command throws.
    if (!connected_) return;
    ::GetNamedPipeClientProcessId(pipe_, &pid_);
    reader_ = std::thread([this] { read_pipe(); });
    for (const Fields& order : first_orders) command(order);
    command({"start"});
}

StandinProgram::~StandinProgram() {
    // Order matters: kill a running child, wait for its end unless wait_for_exit saw it, cancel
    // the pipe I/O so the reader's blocking wait returns, join the reader, and only then close the
    // handle it uses.
    if (child_ && !child_->try_wait()) kill();
    if (child_ && !end_) {
        test::eventually([&] { return child_->try_wait().has_value(); });
    }
    if (pipe_ != INVALID_HANDLE_VALUE) ::CancelIoEx(pipe_, nullptr);
    if (reader_.joinable()) reader_.join();
    if (pipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_);
}

void StandinProgram::kill() {
    std::vector<DWORD> pids = own_programs();
    if (pid_ != 0) pids.push_back(pid_);
    for (DWORD pid : pids) {
        if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
            ::TerminateProcess(process, 1);
            ::CloseHandle(process);
        }
    }
}

void StandinProgram::read_pipe() {
    OVERLAPPED o{};
    o.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::string pending;
    char buf[65536];
    for (;;) {
        ::ResetEvent(o.hEvent);
        DWORD got = 0;
        // A failed or empty read (the program closed its end, or the destructor cancelled) ends
        // the reader.
        if (!finish(pipe_, o, ::ReadFile(pipe_, buf, sizeof buf, nullptr, &o), got) || got == 0) break;
        pending.append(buf, got);
        std::size_t start = 0;
        // Only whole lines are parsed; the rest after the last LF stays in pending for the next
        // read.
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            Fields fields = split_line(pending.substr(start, end - start));
            std::lock_guard lock(mutex_);
            // A "rec" needs the tag and seven fixed fields; from the ninth on they are the
            // arguments. Shorter or unknown lines are dropped but still wake the waiters.
            if (fields[0] == "rec" && fields.size() >= 8) {
                StandinRecord r;
                r.seq = std::strtoull(fields[1].c_str(), nullptr, 10);
                r.ms = std::strtoll(fields[2].c_str(), nullptr, 10);
                r.env = std::atoi(fields[3].c_str());
                r.closed = fields[4] == "1";
                r.window_thread = fields[5] == "window";
                r.in_handler = fields[6] == "1";
                r.method = fields[7];
                r.args.assign(fields.begin() + 8, fields.end());
                records_.push_back(std::move(r));
            } else if ((fields[0] == "done" || fields[0] == "fail") && fields.size() >= 2) {
                answers_[std::strtoull(fields[1].c_str(), nullptr, 10)] = {fields[0] == "done",
                                                                           Fields(fields.begin() + 2, fields.end())};
            }
            changed_.notify_all();
        }
        pending.erase(0, start);
    }
    ::CloseHandle(o.hEvent);
    std::lock_guard lock(mutex_);
    // Lets every waiter stop at once instead of running to HANG_LIMIT.
    pipe_closed_ = true;
    changed_.notify_all();
}

void StandinProgram::write_line(const Fields& fields) {
    std::string line;
    for (const std::string& f : fields) {
        if (!line.empty()) line += '\t';
        line += escape_field(f);
    }
    line += '\n';
    // A lock apart from mutex_, so concurrent commands never interleave their bytes and a write
    // never holds up the reader. A failed write drops the rest; command then times out or sees the
    // pipe closed.
    std::lock_guard lock(write_mutex_);
    OVERLAPPED o{};
    o.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::size_t done = 0;
    while (done < line.size()) {
        DWORD wrote = 0;
        ::ResetEvent(o.hEvent);
        if (!finish(pipe_, o,
                    ::WriteFile(pipe_, line.data() + done, static_cast<DWORD>(line.size() - done), nullptr, &o),
                    wrote) ||
            wrote == 0) {
            break;
        }
        done += wrote;
    }
    ::CloseHandle(o.hEvent);
}

Fields StandinProgram::command(const Fields& fields) {
    std::string what;
    for (const std::string& f : fields) what += (what.empty() ? "" : " ") + f;
    if (!connected_) throw Error("the stand-in never connected, so cannot take " + what);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // Ids start at 1 and are taken under the lock, so no two commands share one.
        id = next_id_++;
    }
    Fields line{std::to_string(id)};
    line.insert(line.end(), fields.begin(), fields.end());
    write_line(line);
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, HANG_LIMIT, [&] { return answers_.count(id) > 0 || pipe_closed_; })) {
        throw Error("the stand-in did not answer " + what);
    }
    auto it = answers_.find(id);
    // The pipe closed without this command's answer.
    if (it == answers_.end()) throw Error("the program ended before the stand-in answered " + what);
    auto [ok, answer] = it->second;
    answers_.erase(it);
    // A "fail" carries its message as the first field after the id; it becomes the inner Error.
    if (!ok) throw Error("the stand-in refused " + what, Error(answer.empty() ? "" : answer[0]));
    return answer;
}

std::vector<StandinRecord> StandinProgram::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::optional<StandinRecord> StandinProgram::wait_for(const std::string& method,
                                                      const std::function<bool(const StandinRecord&)>& matches) {
    std::unique_lock lock(mutex_);
    std::optional<StandinRecord> found;
    // Rescans all records at each wakeup and returns the first match in order; empty when the pipe
    // closes or time runs out first.
    changed_.wait_for(lock, HANG_LIMIT, [&] {
        for (const StandinRecord& r : records_) {
            if (r.method == method && (!matches || matches(r))) {
                found = r;
                return true;
            }
        }
        return pipe_closed_;
    });
    return found;
}

std::vector<StandinRecord> StandinProgram::wait_for_count(const std::string& method, std::size_t count,
                                                          const std::function<bool(const StandinRecord&)>& matches) {
    std::unique_lock lock(mutex_);
    std::vector<StandinRecord> found;
    changed_.wait_for(lock, HANG_LIMIT, [&] {
        // Cleared on each wakeup so records are not counted twice; on a timeout the fewer found
        // are returned.
        found.clear();
        for (const StandinRecord& r : records_) {
            if (r.method == method && (!matches || matches(r))) found.push_back(r);
        }
        return found.size() >= count || pipe_closed_;
    });
    return found;
}

ProgramEnd StandinProgram::wait_for_exit() {
    // Cached, so a second call returns the same end at once; the destructor skips its wait when it
    // is set.
    if (end_) return *end_;
    ProgramEnd end;
    std::optional<int> code;
    // A program that never ends gives code -1 and empty texts, and end_ stays unset, so a later
    // call waits again.
    if (!child_ || !test::eventually([&] { return (code = child_->try_wait()).has_value(); })) return end;
    end.code = *code;
    for (auto [future, text] : {std::pair{&out_, &end.out}, std::pair{&err_, &end.err}}) {
        *text = future->wait_for(HANG_LIMIT) == std::future_status::ready ? future->get() : "<still open>";
    }
    // The program's end closed its side of the pipe, so the reader has ended or soon will.
    if (reader_.joinable()) reader_.join();
    end_ = end;
    return end;
}

}  // namespace qsp::test
