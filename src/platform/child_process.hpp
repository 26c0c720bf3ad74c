// Child processes with piped standard output and error and no console
// window. Only the two pipe ends given to the child are inherited by it; no
// other child process ever receives them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/owned_handle.hpp"

namespace qsp {

// A path as one argument of a child process: the path's bytes on Linux, its
// text as UTF-8 on Windows (where start() turns arguments into UTF-16).
std::string path_argument(const std::filesystem::path& path);

// The reading end of one of a child's output pipes.
class ChildPipe {
public:
    ChildPipe() = default;
    explicit ChildPipe(std::intptr_t handle) : handle_(handle) {}

    bool valid() const noexcept { return handle_.valid(); }

    // Reads until the other end is closed. A read error ends the reading; the
    // bytes read so far are returned. Closes the pipe.
    std::string read_to_end() noexcept;

    void close() noexcept { handle_.reset(); }

private:
    OwnedHandle handle_;  // closed with the pipe
};

class ChildProcess {
public:
    // Starts `program` (looked up on the search path when it has no folder)
    // with `args`, each passed as one argument. Standard output and error go
    // to new pipes; standard input, working folder and environment are the
    // caller's. On Windows the process gets no console window
    // (CREATE_NO_WINDOW). Throws Error (the system's error) when it cannot
    // be started.
    static ChildProcess start(const std::string& program, const std::vector<std::string>& args);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes the handles; a child still running is not stopped.
    ~ChildProcess();

    // The output pipes; each can be taken once.
    ChildPipe take_stdout() noexcept;
    ChildPipe take_stderr() noexcept;

    // The exit code when the child has ended, none while it runs; never
    // waits. A child ended by a signal gives 128 plus the signal number.
    // Throws Error (the system's error) when the state cannot be queried.
    std::optional<int> try_wait();

    // Blocks until the child ends; gives its exit code.
    int wait();

    // Lets go of the child without stopping it.
    void close_handles() noexcept;

private:
    ChildProcess() = default;
    std::intptr_t process_ = -1;  // Linux: the pid; Windows: the process handle
    std::intptr_t thread_ = -1;   // Windows: the thread handle
    std::optional<int> exit_code_;
    ChildPipe stdout_;
    ChildPipe stderr_;
};

}  // namespace qsp
