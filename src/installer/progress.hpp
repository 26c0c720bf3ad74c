// "plugin-progress" events of one plugin action, the pace between phase
// changes (QSP_PROGRESS_PACE_MS) and the byte counter of one transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "state/records.hpp"

namespace qsp {

inline constexpr const char* PROGRESS_EVENT_NAME = "plugin-progress";
inline constexpr const char* PROGRESS_PACE_ENV = "QSP_PROGRESS_PACE_MS";
// Least time between two "downloading" events of one transfer, unless the
// total has been reached.
inline constexpr std::uint64_t PROGRESS_EVENT_INTERVAL_MS = 100;

// The pace as configured: whole milliseconds, up to the largest 64-bit value.
using PaceDuration = std::chrono::duration<std::uint64_t, std::milli>;

// Emits the progress events of one action. Safe to use from any thread; the
// lock is never held while waiting or emitting.
class ProgressReporter {
public:
    ProgressReporter(std::shared_ptr<Shell> app, std::string plugin_id);
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;

    const std::string& plugin_id() const noexcept { return plugin_id_; }
    const std::shared_ptr<Shell>& app() const noexcept { return app_; }

private:
    friend void report_progress(ProgressReporter&, ProgressPhase, std::optional<std::uint64_t>,
                                std::optional<std::uint64_t>) noexcept;
    friend void wait_for_pace(ProgressReporter&) noexcept;

    const std::shared_ptr<Shell> app_;
    const std::string plugin_id_;
    std::mutex mutex_;
    std::optional<ProgressPhase> last_phase_;
    std::optional<std::chrono::steady_clock::time_point> last_change_;
};

// A fresh reporter with no phase yet; emits nothing.
std::unique_ptr<ProgressReporter> new_progress_reporter(std::shared_ptr<Shell> app, std::string plugin_id);

// Emits one "plugin-progress" event. A change of phase first waits for the
// pace since the previous change. Never fails; emission errors are dropped.
void report_progress(ProgressReporter& reporter, ProgressPhase phase,
                     std::optional<std::uint64_t> bytes_received = std::nullopt,
                     std::optional<std::uint64_t> bytes_total = std::nullopt) noexcept;

// Blocks until the pace has passed since the reporter's last phase change.
void wait_for_pace(ProgressReporter& reporter) noexcept;

// The pace from QSP_PROGRESS_PACE_MS, read at every call (zero when unset or
// malformed).
PaceDuration progress_pace();

// The rules for the text of QSP_PROGRESS_PACE_MS: optional single leading
// "+", then ASCII digits only; anything else, or an overflow, gives 0.
std::uint64_t parse_pace_ms(std::string_view text) noexcept;

// `pace` times `factor` as nanoseconds, saturating at the largest
// representable duration instead of wrapping.
std::chrono::nanoseconds saturating_nanoseconds(PaceDuration pace, std::uint64_t factor = 1) noexcept;

// a + b, staying at the largest value instead of wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The byte counter of one transfer (download or local copy).
struct DownloadProgress {
    std::optional<std::uint64_t> total;
    std::chrono::steady_clock::time_point last_report;
    ProgressReporter* reporter = nullptr;  // outlives the transfer
    std::uint64_t received = 0;
};

// Reports "downloading" with 0 of `total` and starts the event clock.
DownloadProgress start_download_progress(ProgressReporter& reporter, std::optional<std::uint64_t> total);

// The per-chunk step: adds `chunk_len` (saturating), then sends a
// "downloading" event when the known, non-zero total has been reached or at
// least PROGRESS_EVENT_INTERVAL_MS have passed since the last one.
void advance_download_progress(DownloadProgress& progress, std::uint64_t chunk_len);

// Reports the final count of a transfer that ended without error; an
// unknown total becomes the received count.
void update_download_progress(DownloadProgress& progress);

}  // namespace qsp
