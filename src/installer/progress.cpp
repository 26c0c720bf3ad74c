/*
 * Emits the "plugin-progress" events of one action and spaces out its phase changes.
 * report_progress reads and records the reporter's last phase under its mutex, but sleeps in
 * wait_for_pace and emits through emit_event with the lock released. The pace is read from the
 * environment on each phase change, through progress_pace, parse_pace_ms and
 * saturating_nanoseconds. The DownloadProgress functions build on report_progress:
 * start_download_progress must come first, then advance_download_progress per chunk, then
 * update_download_progress once the transfer has succeeded.
 */
#include "installer/progress.hpp"

#include <cstdlib>
#include <limits>
#include <thread>
#include <utility>

#include "state/json.hpp"

namespace qsp {

namespace {
using Clock = std::chrono::steady_clock;

// Builds the event from the reporter's id and the given counts and sends it as compact JSON; a
// reporter without a shell emits nothing, and any exception from building or sending is swallowed
// so the caller never fails.
void emit_event(ProgressReporter& reporter, ProgressPhase phase, std::optional<std::uint64_t> received,
                std::optional<std::uint64_t> total) noexcept {
    try {
        ProgressEvent event{reporter.plugin_id(), phase, received, total};
        Json payload;
        to_json(payload, event);
        if (reporter.app()) reporter.app()->emit(PROGRESS_EVENT_NAME, to_compact_json(payload));
    } catch (...) {
        // A failed emission is neither retried nor reported.
    }
}
}  // namespace

ProgressReporter::ProgressReporter(std::shared_ptr<Shell> app, std::string plugin_id)
    : app_(std::move(app)), plugin_id_(std::move(plugin_id)) {}

std::unique_ptr<ProgressReporter> new_progress_reporter(std::shared_ptr<Shell> app, std::string plugin_id) {
    return std::make_unique<ProgressReporter>(std::move(app), std::move(plugin_id));
}

void report_progress(ProgressReporter& reporter, ProgressPhase phase, std::optional<std::uint64_t> bytes_received,
                     std::optional<std::uint64_t> bytes_total) noexcept {
    // Both flags start true so that a lock that throws still lets the event through, only without
    // the pacing state being updated.
    bool changed = true;
    bool lock_usable = true;
    try {
        std::lock_guard lock(reporter.mutex_);
        // The first report of a reporter always counts as a change, since no phase is remembered
        // yet.
        changed = !reporter.last_phase_ || *reporter.last_phase_ != phase;
    } catch (...) {
        lock_usable = false;  // counts as a change; nothing is remembered
    }
    // Only a phase change waits for the pace; repeated events of the same phase, such as download
    // counts, are emitted at once.
    if (changed) {
        wait_for_pace(reporter);
        // The phase and its time are recorded after the wait, so the next change is paced from
        // when this one was actually emitted.
        if (lock_usable) {
            try {
                std::lock_guard lock(reporter.mutex_);
                reporter.last_phase_ = phase;
                reporter.last_change_ = Clock::now();
            } catch (...) {}
        }
    }
    emit_event(reporter, phase, bytes_received, bytes_total);
}

void wait_for_pace(ProgressReporter& reporter) noexcept {
    std::optional<Clock::time_point> last;
    try {
        std::lock_guard lock(reporter.mutex_);
        last = reporter.last_change_;
    } catch (...) {
        return;
    }
    // No earlier change has been recorded, so the first phase never waits.
    if (!last) return;
    try {
        const std::chrono::nanoseconds pace = saturating_nanoseconds(progress_pace());
        // A sleep may end a little before the steady clock has moved on by
        // as much (Windows wakes to its timer's tick): what is left is slept
        // again.
        for (;;) {
            auto elapsed = Clock::now() - *last;
            // Clamped so that a difference below zero cannot make the remaining sleep longer than
            // the pace itself.
            if (elapsed < Clock::duration::zero()) elapsed = Clock::duration::zero();
            const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
            // With a pace of zero this breaks at once; e.g. a pace of 250 ms with 100 ms elapsed
            // sleeps 150 ms, then checks again.
            if (elapsed_ns >= pace) break;
            std::this_thread::sleep_for(pace - elapsed_ns);
        }
    } catch (...) {}
}

std::uint64_t parse_pace_ms(std::string_view text) noexcept {
    // Examples: "+250" and "250" give 250; "", "+", "-5", " 5" and "1a" give 0.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying, so the new value is at most UINT64_MAX; any longer or larger
        // text gives 0, not a wrapped number.
        if (value > (UINT64_MAX - digit) / 10) return 0;  // above the largest value
        value = value * 10 + digit;
    }
    return value;
}

PaceDuration progress_pace() {
    // getenv is read at every call: a change of the environment takes effect
    // at the next phase change.
    const char* raw = std::getenv(PROGRESS_PACE_ENV);
    if (raw == nullptr) return PaceDuration::zero();
    // Only ASCII digits and "+" are ever accepted, so a value that is not
    // valid UTF-8 can never parse and gives zero like any malformed text.
    return PaceDuration(parse_pace_ms(raw));
}

std::chrono::nanoseconds saturating_nanoseconds(PaceDuration pace, std::uint64_t factor) noexcept {
    // The largest count a signed 64-bit nanoseconds duration can hold.
    constexpr std::uint64_t max_ns = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    constexpr std::uint64_t ns_per_ms = 1'000'000;
    const std::uint64_t ms = pace.count();
    if (ms == 0 || factor == 0) return std::chrono::nanoseconds::zero();
    // Above about 9.2 million million milliseconds the nanosecond count would not fit; e.g. 250 ms
    // gives 250,000,000 ns.
    if (ms > max_ns / ns_per_ms) return std::chrono::nanoseconds::max();
    const std::uint64_t ns = ms * ns_per_ms;
    // The product is checked the same way, so any factor that would pass the limit yields the
    // maximum duration.
    if (ns > max_ns / factor) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns * factor));
}

DownloadProgress start_download_progress(ProgressReporter& reporter, std::optional<std::uint64_t> total) {
    // The opening event can itself wait for the pace, when it changes the phase to downloading.
    report_progress(reporter, ProgressPhase::Downloading, 0, total);
    DownloadProgress progress;
    progress.total = total;
    // Taken after the opening report, so the 100 ms interval counts from after any pacing wait.
    progress.last_report = Clock::now();
    progress.reporter = &reporter;
    progress.received = 0;
    return progress;
}

void advance_download_progress(DownloadProgress& progress, std::uint64_t chunk_len) {
    progress.received = saturating_add(progress.received, chunk_len);
    // A total of zero, or an unknown one, never counts as reached; e.g. with a total of 1000, the
    // chunk that brings the count to 1000 is reported even within 100 ms of the previous event.
    const bool reached = progress.total && *progress.total > 0 && progress.received >= *progress.total;
    const auto since = Clock::now() - progress.last_report;
    const bool interval = since >= std::chrono::milliseconds(PROGRESS_EVENT_INTERVAL_MS);
    if (reached || interval) {
        report_progress(*progress.reporter, ProgressPhase::Downloading, progress.received, progress.total);
        progress.last_report = Clock::now();
    }
}

void update_download_progress(DownloadProgress& progress) {
    // A known total is kept even when the count differs from it.
    if (!progress.total) progress.total = progress.received;
    report_progress(*progress.reporter, ProgressPhase::Downloading, progress.received, progress.total);
    progress.last_report = Clock::now();
}

}  // namespace qsp
