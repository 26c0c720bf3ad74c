// An install killed midway, through the headless driver killed with a signal
// while the Linux stand-in of its elevated worker runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "installer/action_fixtures.hpp"
#include "installer/package_checks.hpp"
#include "installer/plugin_actions.hpp"
#include "installer/standin_simulation.hpp"
#include "installer/temp_dir.hpp"
#include "support/running_driver.hpp"

namespace qsp {
namespace {

using namespace qsp::test;

using KilledAction = PluginActionTest;

// An install killed while its bundle waits in the staging folder and its
// elevated worker's folder exists leaves both; the next action removes them,
// but never the folder of an action that is still running.
TEST_F(KilledAction, FoldersOfAKilledInstallGoAtTheNextAction) {
    {
        // The pace holds the install at each phase long enough to kill it.
        EnvGuard pace("QSP_PROGRESS_PACE_MS", "1500");
        RunningDriver killed("apply_plugin_action", R"({"pluginId":"tint","action":"install","version":null})");
        ASSERT_TRUE(killed.wait_for_output("\"phase\":\"waitingForAdmin\"")) << killed.seen;
        // Killed once the worker has started in its own folder.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            bool started = false;
            for (const std::string& name : leftover_temp_folders())
                if (name.rfind(".tmp", 0) == 0 && fs::exists(system_temp_dir() / name / "started")) started = true;
            if (started) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the worker never started";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(killed.kill());
    }
    const std::vector<std::string> left = leftover_temp_folders();
    ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
    EXPECT_TRUE(fs::exists(system_temp_dir() / left[0] / std::string(OWNER_MARK_NAME)));
    EXPECT_TRUE(fs::exists(system_temp_dir() / left[1] / std::string(OWNER_MARK_NAME)));

    // The next action, here in another process, removes them beside its
    // own work; then actions still running, in that process and in this
    // one, keep their folders.
    const auto sorted_leftovers_once = [](std::vector<std::string> want) {
        std::sort(want.begin(), want.end());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (;;) {
            std::vector<std::string> now = leftover_temp_folders();
            std::sort(now.begin(), now.end());
            if (now == want || std::chrono::steady_clock::now() > deadline) return now;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    EnvGuard pace("QSP_PROGRESS_PACE_MS", "1500");
    RunningDriver other("apply_plugin_action", R"({"pluginId":"tint","action":"reinstall","version":null})");
    ASSERT_TRUE(other.wait_for_output("\"phase\":\"downloading\"")) << other.seen;
    std::string others;
    for (const std::string& name : leftover_temp_folders())
        if (name != left[0] && name != left[1]) others = name;
    ASSERT_NE(others, "");
    EXPECT_EQ(sorted_leftovers_once({others}), std::vector<std::string>{others});

    TempDir running = create_staging_dir();
    act(shell, "uninstall");
    std::vector<std::string> want = {others, running.path().filename().string()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted_leftovers_once(want), want);
    running.remove();

    // Killed in its turn, the other action's folder goes too.
    EXPECT_TRUE(other.kill());
    sweep_stale_action_folders();
    EXPECT_EQ(leftover_temp_folders(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qsp
