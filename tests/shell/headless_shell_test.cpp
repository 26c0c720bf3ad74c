/*
 * Checks the headless shell that stands in for a window. Built plainly, it only records emitted
 * events, applied window themes and opened addresses. Built with true, it also prints each one as
 * a JSON line on standard output. Standard output is captured around the calls so that both the
 * recording and the printing are compared, including output from eight threads at once and for an
 * exit request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/headless_shell.hpp"

namespace qsp {
namespace {

TEST(HeadlessShell, RecordsEventsThemesAndAddresses) {
    HeadlessShell shell;
    ::testing::internal::CaptureStdout();
    shell.emit("plugin-progress", R"({"pluginId":"a","phase":"preparing"})");
    shell.apply_window_theme(Theme::Dark);
    shell.open_url("https://example.test/notes");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // quiet unless asked
    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].name, "plugin-progress");
    EXPECT_EQ(shell.events()[0].payload_json, R"({"pluginId":"a","phase":"preparing"})");
    EXPECT_EQ(shell.themes(), std::vector<Theme>{Theme::Dark});
    EXPECT_EQ(shell.opened_urls(), std::vector<std::string>{"https://example.test/notes"});
}

TEST(HeadlessShell, PrintsOneJsonLinePerEvent) {
    HeadlessShell shell(true);
    ::testing::internal::CaptureStdout();
    shell.emit("plugin-progress", R"({"pluginId":"a","phase":"downloading","bytesReceived":5,"bytesTotal":null})");
    shell.apply_window_theme(Theme::System);
    // The quotes inside the address come out escaped within the JSON string, while the event
    // payload above is copied into its line unchanged.
    shell.open_url("https://example.test/\"q\"");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "{\"event\":\"plugin-progress\",\"payload\":{\"pluginId\":\"a\",\"phase\":\"downloading\","
              "\"bytesReceived\":5,\"bytesTotal\":null}}\n"
              "{\"windowTheme\":\"system\"}\n"
              "{\"openUrl\":\"https://example.test/\\\"q\\\"\"}\n");
}

TEST(HeadlessShell, LinesFromManyThreadsNeverInterleave) {
    HeadlessShell shell(true);
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&shell, t] {
            for (int i = 0; i < 50; ++i)
                shell.emit("plugin-progress",
                           "{\"pluginId\":\"p" + std::to_string(t) + "\",\"n\":" + std::to_string(i) + "}");
        });
    }
    for (auto& th : threads) th.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(shell.events().size(), 400u);
    std::size_t lines = 0, start = 0;
    // Splits the output at each newline. A line that mixed two threads' text would fail the prefix
    // or suffix check. The final start equal to the output size shows that nothing trails after
    // the last newline.
    for (std::size_t pos; (pos = out.find('\n', start)) != std::string::npos; start = pos + 1) {
        const std::string line = out.substr(start, pos - start);
        EXPECT_TRUE(line.starts_with("{\"event\":\"plugin-progress\",\"payload\":{\"pluginId\":\"p")) << line;
        EXPECT_TRUE(line.ends_with("}}")) << line;
        ++lines;
    }
    EXPECT_EQ(lines, 400u);
    EXPECT_EQ(start, out.size());
}

// Asking to end the program hands the code to the shell's owner, which ends
// it; the thread that asked is held, so its command sends no reply.
TEST(HeadlessShell, ExitProcessHandsTheCodeToItsOwner) {
    auto shell = std::make_shared<HeadlessShell>(true);
    auto handled = std::make_shared<std::atomic<int>>(-1);
    shell->set_exit_handler([handled](int code) { *handled = code; });
    // Before any exit request, no code is known and a 10 ms wait returns empty.
    EXPECT_EQ(shell->exit_code(), std::nullopt);
    EXPECT_EQ(shell->wait_for_exit(std::chrono::milliseconds(10)), std::nullopt);
    ::testing::internal::CaptureStdout();
    // Detached rather than joined because exit_process holds the thread that calls it; the
    // lambda's copy of the shared pointer keeps the shell alive for that thread.
    std::thread([shell] { shell->exit_process(7); }).detach();
    EXPECT_EQ(shell->wait_for_exit(std::chrono::seconds(30)), 7);
    // The handler can run after wait_for_exit has returned, so this polls up to 1000 times at 5
    // ms, about five seconds in all, before checking it.
    for (int i = 0; i < 1000 && *handled != 7; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(*handled, 7);
    EXPECT_EQ(shell->exit_code(), 7);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{\"exit\":7}\n");
}

}  // namespace
}  // namespace qsp
