// The shipped Windows program, started under wine with the stand-in of
// WebView2 (qsp-webview2-standin.dll) in place of its WebView2Loader.dll: the
// program's own glue to WebView2 runs against COM objects that note every
// call and through which the test plays the page and the browser.
//
// The stand-in talks to the test through a named pipe whose name the program
// inherits in QSP_WEBVIEW2_STANDIN_PIPE (read by the stand-in only). Lines of
// UTF-8 fields separated by TAB, each escaped (\ as \\, TAB as \t, LF as \n,
// CR as \r):
//   stand-in -> test: "rec <seq> <ms> <env> <closed> <thread> <inhandler>
//     <method> <args...>" for every call of the program (its HRESULT last),
//     every completion handler called ("complete:<Method>", the HRESULT
//     handed to it last), every completion dropped ("drop:<Method>"), every
//     event raised ("event:<Name>", the number of handlers last) and the
//     program's window destroyed ("window:WM_DESTROY"); "done <id>
//     <fields...>" / "fail <id> <message>" for each command.
//   test -> stand-in: "<id> <command> <args...>"; the commands are listed in
//     tests/shell/windows/webview2_standin/commands.c.
// The commands before "start" are orders for the program's first calls (the
// stand-in waits for them at the program's first call into it); the others
// run on the program's window thread, one at a time.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"

namespace qsp::test {

using Fields = std::vector<std::string>;

// One line "rec" of the stand-in.
struct StandinRecord {
    std::uint64_t seq = 0;
    std::int64_t ms = 0;  // when, in milliseconds of the stand-in's clock (a monotonic one)
    int env = 0;          // the environment's number (1 for the first); 0 for the exports and the shell's calls
    bool closed = false;
    bool window_thread = false;
    bool in_handler = false;
    std::string method;
    Fields args;  // a call's arguments, its HRESULT (0x%08lX) last

    // The last field: a call's HRESULT.
    std::string last() const { return args.empty() ? std::string() : args.back(); }
};

// How the program ended.
struct ProgramEnd {
    int code = -1;
    std::string out;
    std::string err;
};

// The local application-data folder of the programs that a test starts.
// Under wine it is not the sandbox's: wine gives a started program the user
// name of its own account (the sandbox's WINEUSERNAME does not reach it), so
// the program's data folder and its web view's profile lie in that user's
// profile folder, beside the sandbox's.
std::filesystem::path program_local_app_data();

class StandinProgram {
public:
    // Copies the built program, and the stand-in as its WebView2Loader.dll,
    // into a fresh folder of the test's own, starts it there and waits (at
    // most HANG_LIMIT) until the stand-in connects at the program's first
    // call into it. `first_orders` are sent before "start": fail-next,
    // fail-completion and hold for the program's first calls.
    explicit StandinProgram(const std::vector<Fields>& first_orders = {});
    StandinProgram(const StandinProgram&) = delete;
    StandinProgram& operator=(const StandinProgram&) = delete;
    // Kills the program if it still runs.
    ~StandinProgram();

    // Whether the stand-in connected (the program loaded it and called it).
    bool connected() const { return connected_; }
    const std::filesystem::path& program() const { return program_; }

    // One command; the fields of its "done" answer after the id. Throws
    // Error when it fails, when the program ends first, or when no answer
    // comes within HANG_LIMIT.
    Fields command(const Fields& fields);

    // The records so far, in order.
    std::vector<StandinRecord> records() const;
    // Waits (at most HANG_LIMIT) for the first record of `method` that
    // `matches` (any, without it).
    std::optional<StandinRecord> wait_for(const std::string& method,
                                          const std::function<bool(const StandinRecord&)>& matches = {});
    // Waits (at most HANG_LIMIT) until there are `count` records of `method`
    // that `matches` (any, without it); those there are by then.
    std::vector<StandinRecord> wait_for_count(const std::string& method, std::size_t count,
                                              const std::function<bool(const StandinRecord&)>& matches = {});

    // Waits (at most HANG_LIMIT) for the program's end; its exit code (-1
    // if it hangs) and its standard output and error ("<still open>" for one
    // that another process still holds open).
    ProgramEnd wait_for_exit();

private:
    void read_pipe();
    void write_line(const Fields& fields);
    void kill();

    std::filesystem::path program_;
    std::wstring pipe_name_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    bool connected_ = false;
    DWORD pid_ = 0;
    std::optional<ChildProcess> child_;
    std::shared_future<std::string> out_;
    std::shared_future<std::string> err_;
    std::optional<ProgramEnd> end_;
    std::thread reader_;

    std::mutex write_mutex_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<StandinRecord> records_;
    std::map<std::uint64_t, std::pair<bool, Fields>> answers_;  // ok, fields after the id
    bool pipe_closed_ = false;
    std::uint64_t next_id_ = 1;
};

}  // namespace qsp::test
