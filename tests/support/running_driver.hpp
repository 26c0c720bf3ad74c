// The headless driver (qsp-invoke) running one command as a child process
// of a Linux test, its output on a pipe; killed at the latest when the
// object ends.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace qsp::test {

class RunningDriver {
public:
    RunningDriver(const std::string& command, const std::string& args_json) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execl(QSP_INVOKE_PATH, QSP_INVOKE_PATH, command.c_str(), args_json.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    RunningDriver(const RunningDriver&) = delete;
    RunningDriver& operator=(const RunningDriver&) = delete;
    ~RunningDriver() { kill(); }

    // Reads the output until `want` appears in it; false when it ends first.
    bool wait_for_output(const std::string& want) {
        char buf[4096];
        while (seen.find(want) == std::string::npos) {
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Kills it with SIGKILL; true when that is how it ended.
    bool kill() {
        if (pid_ <= 0) return false;
        ::kill(pid_, SIGKILL);
        return WIFSIGNALED(reap()) && WTERMSIG(last_status_) == SIGKILL;
    }

    // Waits for it to end by itself; its exit code, or -1 when it did not
    // exit normally.
    int wait_for_exit() {
        if (pid_ <= 0) return -1;
        const int status = reap();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string seen;

private:
    int reap() {
        ::waitpid(pid_, &last_status_, 0);
        ::close(out_);
        pid_ = -1;
        return last_status_;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int last_status_ = 0;
};

}  // namespace qsp::test
