// The activity log: one entry per plugin action, the newest 100 kept in
// activity-log.json, listed newest first by the activity_log command.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "state/records.hpp"

namespace qsp {

// Entries that activity-log.json keeps after an append: the newest 100.
inline constexpr std::size_t MAX_ACTIVITY_ENTRIES = 100;
// Characters (Unicode scalar values) of details kept before "…" is added.
inline constexpr std::size_t MAX_DETAILS_CHARS = 4000;

// Held around every append (load, change, write) and every read of
// activity-log.json in this process. A holder that fails releases it.
extern std::mutex activity_log_lock;

// The details of a failed entry, made safe to keep: every http:// or https://
// address loses its query (from the first "?" to the end of the address) and
// any user name or password written before its host ("user:pass@"); the
// result is cut to MAX_DETAILS_CHARS characters followed by "…".
std::string sanitize_activity_details(std::string_view details);

// Adds one entry to the log file at `file`, keeping the newest
// MAX_ACTIVITY_ENTRIES. A missing, unreadable or unparsable file counts as an
// empty log. The caller holds activity_log_lock. Throws "Failed to create {}"
// (the folder) or "Failed to write the activity log to {}" (the file) over the
// file-system error.
void append_activity_entry(const std::filesystem::path& file, const ActivityEntry& entry);

// The entries of the file, oldest first; any failure gives an empty list.
std::vector<ActivityEntry> load_activity_log(const std::filesystem::path& file);

// The entries of the data folder's activity-log.json, newest first. Throws
// only the data folder's Error.
std::vector<ActivityEntry> read_activity_log();

// Records the outcome of one plugin action: pass `result` for a success or
// `error` for a failure (exactly one of them). Never throws; failures of the
// log itself go to the standard error stream as one line "activity log: ...".
void record_plugin_action(std::string_view plugin_id, std::string_view action, const ActionResult* result,
                          const Error* error);

// The compact JSON array of the entries, in the order given.
std::string serialize_activity_entries(const std::vector<ActivityEntry>& entries);

// Body of the activity_log command: the compact JSON array of every entry,
// newest first ("[]" for an empty or unreadable log). Throws the data
// folder's Error; the command road turns it into a CommandError of area
// "activity".
std::string activity_log_command();

}  // namespace qsp
