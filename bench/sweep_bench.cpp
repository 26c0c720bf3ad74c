// Sweep benchmark: a plugin action started while thousands of staging
// folders that killed runs left behind lie in the temporary folder. Measures
// how long the action's first event ("preparing") and its reply take, and
// how long the sweep takes to remove every left-behind folder; the same
// action with an empty temporary folder is the reference. Target: the first
// event within 100 ms, however many folders wait to be swept (the sweep runs
// beside the action).
//
// The action is an uninstall against a catalog that cannot be loaded: it
// reports "preparing", fails without any network, and is answered at once.
//
// Usage: bench_sweep_bench [left-behind folders, default 10000]
// Works in a fresh folder under $QSP_BENCH_TMP (default /tmp), which also
// serves as home, XDG folders and TMPDIR; removed at the end.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "bench_support.hpp"
#include "installer/package_checks.hpp"
#include "installer/plugin_actions.hpp"
#include "installer/temp_dir.hpp"
#include "shell/headless_shell.hpp"
#include "state/settings.hpp"

namespace fs = std::filesystem;
using namespace qsp::bench;

namespace {

constexpr double TARGET_FIRST_EVENT_MS = 100.0;

// Notes when the first event arrives.
class TimingShell : public qsp::HeadlessShell {
public:
    void emit(std::string_view, std::string) override {
        std::lock_guard lock(mutex_);
        if (!first_) first_ = Clock::now();
    }
    std::optional<Clock::time_point> first() const {
        std::lock_guard lock(mutex_);
        return first_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> first_;
};

struct ActionTimes {
    double first_event_ms = -1;
    double reply_ms = 0;
};

ActionTimes run_action() {
    auto shell = std::make_shared<TimingShell>();
    const auto start = Clock::now();
    try {
        qsp::apply_plugin_action(shell, "bench", "uninstall", std::nullopt);
    } catch (const qsp::Error&) {
        // Expected: the catalog cannot be loaded.
    }
    ActionTimes t;
    t.reply_ms = seconds_since(start) * 1000.0;
    if (const auto first = shell->first())
        t.first_event_ms = std::chrono::duration<double, std::milli>(*first - start).count();
    return t;
}

std::size_t staging_folders(const fs::path& tmp) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp))
        if (qsp::STAGING_FOLDER.matches(e.path().filename().string())) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
    if (count == 0) count = 10000;
    return run_in_bench_home("sweep", [&](const fs::path& root) {
        ::unsetenv("QSP_PROGRESS_PACE_MS");
        const fs::path tmp = root / "tmp";
        // A catalog that cannot be loaded: no network is asked.
        qsp::save_settings(qsp::Settings{(root / "no-catalog" / "index.json").string(), qsp::Channel::Stable,
                                         qsp::Theme::System, true});

        const ActionTimes empty = run_action();
        std::printf("sweep: no left-behind folder: first event %.1f ms, reply %.1f ms\n", empty.first_event_ms,
                    empty.reply_ms);

        std::printf("sweep: leaving %zu staging folders behind\n", count);
        auto t = Clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            qsp::TempDir dir = qsp::TempDir::create_owned(qsp::STAGING_FOLDER.prefix, qsp::STAGING_FOLDER.random_len);
            const fs::path contents = dir.path() / "extract" / "Bench.ofx.bundle" / "Contents";
            fs::create_directories(contents / "Win64");
            std::FILE* f = std::fopen((dir.path() / "package.archive").c_str(), "wb");
            if (f != nullptr) std::fclose(f);
            f = std::fopen((contents / "Info.plist").c_str(), "wb");
            if (f != nullptr) std::fclose(f);
            dir.release();
        }
        std::printf("sweep: made in %.1f s\n", seconds_since(t));

        t = Clock::now();
        const ActionTimes busy = run_action();
        std::printf("sweep: %zu left-behind folders: first event %.1f ms, reply %.1f ms\n", count, busy.first_event_ms,
                    busy.reply_ms);
        std::size_t left = staging_folders(tmp);
        while (left > 0 && seconds_since(t) < 600) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            left = staging_folders(tmp);
        }
        std::printf("sweep: every left-behind folder gone %.1f s after the action started (%zu left)\n",
                    seconds_since(t), left);
        const bool ok = busy.first_event_ms >= 0 && busy.first_event_ms <= TARGET_FIRST_EVENT_MS && left == 0;
        std::printf("sweep: first event %.1f ms   target <= %.0f ms   %s\n", busy.first_event_ms, TARGET_FIRST_EVENT_MS,
                    ok ? "ok" : "MISSED");
        return ok ? 0 : 1;
    });
}
