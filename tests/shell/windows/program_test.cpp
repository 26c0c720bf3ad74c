// The shipped program, started under wine as a user would start it. Wine has
// no WebView2 runtime: the program says so in one line on its standard error
// and ends with 101, before it makes a window, and leaves nothing running.
// Its WebView2 loader comes from its own folder only.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/paths.hpp"
#include "platform/process_list.hpp"
#include "platform/update_installer.hpp"
#include "shell/windows/window_frame.hpp"
#include "support/env_guard.hpp"
#include "support/sandbox.hpp"
#include "support/waits.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;

constexpr const char* PROGRAM = "quelm-sadrin-plugins.exe";
constexpr const char* LOADER = "WebView2Loader.dll";
constexpr const char* RUNTIME_MISSING =
    "error while running Quelm Sadrin Plugins: The Microsoft Edge WebView2 Runtime is not installed";

struct Ended {
    int code = -1;
    std::string out;
    std::string err;
};

// The built program and its loader, beside this test program.
fs::path build_folder() { return running_program_path().parent_path(); }

// Starts the program and waits for its end (a hang fails the test).
Ended run(const fs::path& program) {
    ChildProcess child = ChildProcess::start(path_argument(program), {});
    std::future<std::string> out =
        std::async(std::launch::async, [pipe = child.take_stdout()]() mutable { return pipe.read_to_end(); });
    std::future<std::string> err =
        std::async(std::launch::async, [pipe = child.take_stderr()]() mutable { return pipe.read_to_end(); });
    Ended ended;
    std::optional<int> code;
    EXPECT_TRUE(test::eventually([&] { return (code = child.try_wait()).has_value(); })) << "the program hangs";
    ended.code = code.value_or(-1);
    ended.out = out.get();
    ended.err = err.get();
    return ended;
}

// The one line of standard error, without its line end.
std::string one_line(const std::string& err) {
    std::string line = err;
    if (line.ends_with("\r\n")) {
        line.resize(line.size() - 2);
    } else if (line.ends_with("\n")) {
        line.pop_back();
    }
    EXPECT_EQ(line.find('\n'), std::string::npos) << err;
    return line;
}

bool program_is_running() {
    std::vector<std::string> names = running_process_names();
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& name) { return name == PROGRAM || name == "msedgewebview2.exe"; });
}

// A copy of the program in a folder of its own, with or without its loader.
fs::path copy_of_program(const std::string& folder_name, bool with_loader) {
    fs::path folder = test::make_temp_dir("program") / path_from_utf8(folder_name);
    fs::create_directories(folder);
    fs::copy_file(build_folder() / PROGRAM, folder / PROGRAM);
    if (with_loader) fs::copy_file(build_folder() / LOADER, folder / LOADER);
    return folder / PROGRAM;
}

TEST(WindowsProgram, WithoutAWebView2RuntimeItSaysSoAndEndsWith101) {
    ASSERT_TRUE(fs::exists(build_folder() / LOADER)) << "the build puts the WebView2 loader beside the program";
    Ended ended = run(build_folder() / PROGRAM);
    EXPECT_EQ(ended.code, 101);
    EXPECT_EQ(one_line(ended.err), RUNTIME_MISSING);
    EXPECT_EQ(ended.out, "");
    EXPECT_TRUE(test::eventually([] { return !program_is_running(); }));

    // Also from a folder whose name is not ASCII: the loader is found by the
    // program's own path.
    Ended copied = run(copy_of_program("Плагины 插件 🎛", true));
    EXPECT_EQ(copied.code, 101);
    EXPECT_EQ(one_line(copied.err), RUNTIME_MISSING);
}

TEST(WindowsProgram, ItsWindowHasTheApplicationIconAtEachSize) {
    HMODULE program = ::LoadLibraryExW((build_folder() / PROGRAM).c_str(), nullptr,
                                       LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(program, nullptr);
    // The sizes of the system's icons at 100 %, 150 % and 200 %.
    for (int size : {16, 24, 32, 48, 64}) {
        SCOPED_TRACE(size);
        HICON icon = win32::load_app_icon(program, size);
        ASSERT_NE(icon, nullptr);
        ICONINFO info{};
        ASSERT_TRUE(::GetIconInfo(icon, &info));
        BITMAP bitmap{};
        ::GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
        EXPECT_EQ(bitmap.bmWidth, size);
        if (info.hbmColor) ::DeleteObject(info.hbmColor);
        if (info.hbmMask) ::DeleteObject(info.hbmMask);
        ::DestroyIcon(icon);
    }
    ::FreeLibrary(program);
    // Without the resource: no icon, and no failure.
    EXPECT_EQ(win32::load_app_icon(::GetModuleHandleW(nullptr), 32), nullptr);
}

TEST(WindowsProgram, TheLoaderComesFromTheProgramsFolderOnly) {
    fs::path program = copy_of_program("no loader", false);
    // Neither the working folder nor the search path gives it one, though
    // both hold a loader.
    wchar_t before[MAX_PATH * 4] = L"";
    ::GetCurrentDirectoryW(MAX_PATH * 4, before);
    ASSERT_TRUE(::SetCurrentDirectoryW(build_folder().c_str()));
    test::EnvGuard path("PATH", (path_display(build_folder()) + ";" + test::get_env("PATH").value_or("")).c_str());
    Ended ended = run(program);
    ::SetCurrentDirectoryW(before);

    EXPECT_EQ(ended.code, 101);
    const std::string expected = "error while running Quelm Sadrin Plugins: cannot load the WebView2 loader " +
                                 path_display(program.parent_path() / LOADER) + ": ";
    std::string line = one_line(ended.err);
    EXPECT_EQ(line.substr(0, expected.size()), expected);
    EXPECT_NE(line.find("(os error 126)"), std::string::npos) << line;
    EXPECT_TRUE(test::eventually([] { return !program_is_running(); }));
}

}  // namespace
}  // namespace qsp
