// A real process named after a host application: a copy of a small program
// of the tests (host_program/host_program.cpp, built beside the test
// program), running until the object goes.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/process_list.hpp"
#include "platform/update_installer.hpp"
#include "support/sandbox.hpp"

namespace qsp::test {

class RunningHost {
public:
    // `name` without the extension of this system's programs (".exe" on
    // Windows), which the copy gets.
    explicit RunningHost(const std::string& name) {
        const std::filesystem::path self = running_program_path();
        const std::filesystem::path dir = make_temp_dir("host");
        const std::filesystem::path program = dir / (name + self.extension().string());
        std::filesystem::copy_file(self.parent_path() / ("qsp-test-host" + self.extension().string()), program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        stop_ = dir / "stop";
        child_ = ChildProcess::start(path_argument(program), {path_argument(stop_)});
        // Wait until the system lists it.
        const std::string file_name = program.filename().string();
        for (int i = 0; i < 300; ++i) {
            const std::vector<std::string> names = running_process_names();
            if (std::find(names.begin(), names.end(), file_name) != names.end()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~RunningHost() {
        write_file(stop_, "");
        if (child_) child_->wait();
    }
    RunningHost(const RunningHost&) = delete;
    RunningHost& operator=(const RunningHost&) = delete;

private:
    std::filesystem::path stop_;
    std::optional<ChildProcess> child_;
};

}  // namespace qsp::test
