/*
 * Keeps a JSON file of plugin action outcomes in the app data folder and serves it back newest
 * first. record_plugin_action builds an entry, strips web-address queries and user info from
 * failure details, resolves the file path, and calls append_activity_entry while holding
 * activity_log_lock. The append loads the whole file, pushes the entry, trims the oldest entries
 * and rewrites the file. read_activity_log loads under the same lock, then reverses the
 * oldest-first file order. serialize_activity_entries and activity_log_command turn that list into
 * a compact JSON array.
 */
#include "activity/activity_log.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "lib/command_error.hpp"
#include "platform/data_dir.hpp"
#include "platform/paths.hpp"
#include "state/error_context.hpp"
#include "state/json.hpp"
#include "state/state_file.hpp"
#include "state/time.hpp"

namespace qsp {

namespace fs = std::filesystem;

std::mutex activity_log_lock;

namespace {

constexpr const char* ELLIPSIS = "\xE2\x80\xA6";  // U+2026

// Characters that end a web address in a details text.
bool ends_address(char c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\f':
        case '\r':
        case ' ':
        case '"':
        case '\'':
        case ',':
        case '<':
        case '>': return true;
        default: return false;
    }
}

// The address without "user:pass@" in front of its host. `scheme` is the
// length of "http://" or "https://"; the host part ends at the first "/",
// "\", "#" (the query is already gone) or the end of the address.
std::string without_user_info(std::string_view address, std::size_t scheme) {
    const std::size_t host_end = address.find_first_of("/\\#", scheme);
    const std::string_view authority =
        address.substr(scheme, host_end == std::string_view::npos ? std::string_view::npos : host_end - scheme);
    const std::size_t at = authority.rfind('@');
    std::string out(address.substr(0, scheme));
    out.append(at == std::string_view::npos ? address.substr(scheme) : address.substr(scheme + at + 1));
    return out;
}

// The newline is joined to the text first so the line goes out in one fwrite. The flush makes it
// appear at once.
void write_stderr_line(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::string sanitize_activity_details(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        std::size_t scheme = 0;
        if (rest.starts_with("https://"))
            scheme = 8;
        else if (rest.starts_with("http://"))
            scheme = 7;
        if (scheme == 0) {
            out += text[i++];
            continue;
        }
        // The address runs to the first ends_address character or to the end of the text. That
        // ending character is copied as plain text on the next pass.
        std::size_t end = i + scheme;
        while (end < text.size() && !ends_address(text[end])) ++end;
        std::string_view address = text.substr(i, end - i);
        if (const std::size_t q = address.find('?'); q != std::string_view::npos) address = address.substr(0, q);
        out += without_user_info(address, scheme);
        i = end;
    }

    // Cut to MAX_DETAILS_CHARS scalar values: find where the next one starts.
    std::size_t chars = 0;
    // Counts only lead bytes, so the cut always falls before a whole character and never splits a
    // multi-byte sequence. With 4001 ASCII characters, b reaches 4000 with chars at 4000: the text
    // is cut to 4000 bytes and the ellipsis is added. Exactly 4000 characters end the loop with no
    // ellipsis.
    for (std::size_t b = 0; b < out.size(); ++b) {
        if ((static_cast<unsigned char>(out[b]) & 0xC0) == 0x80) continue;  // continuation byte
        if (chars == MAX_DETAILS_CHARS) {
            out.resize(b);
            out += ELLIPSIS;
            break;
        }
        ++chars;
    }
    return out;
}

// Any std::exception, such as a missing file or bad JSON, is turned into an empty list.
std::vector<ActivityEntry> load_activity_log(const fs::path& file) {
    try {
        return parse_activity_log(read_utf8_file(file)).entries;
    } catch (const std::exception&) {
        return {};
    }
}

void append_activity_entry(const fs::path& file, const ActivityEntry& entry) {
    const fs::path folder = file.parent_path();
    context_create_failed([&] { create_folder_all(folder); }, folder);
    // A read-modify-write of the whole file; without the caller's lock, two appends could each
    // drop the other's entry.
    ActivityLogFile log{load_activity_log(file)};
    log.entries.push_back(entry);
    // The file is oldest first, so the surplus is erased from the front. Example: 100 stored plus
    // 1 new gives 101, and the first one is removed.
    if (log.entries.size() > MAX_ACTIVITY_ENTRIES)
        log.entries.erase(log.entries.begin(),
                          log.entries.begin() + static_cast<std::ptrdiff_t>(log.entries.size() - MAX_ACTIVITY_ENTRIES));
    Json json;
    to_json(json, log);
    const std::string text = to_pretty_json(json);
    context_write_activity_log_failed([&] { write_state_file(file, text); }, file);
}

// data_dir() is called before the lock is taken, so its Error escapes without ever holding the
// lock.
std::vector<ActivityEntry> read_activity_log() {
    const fs::path file = native_join(data_dir(), "activity-log.json");
    std::vector<ActivityEntry> entries;
    {
        std::lock_guard<std::mutex> lock(activity_log_lock);
        entries = load_activity_log(file);
    }
    // Reversed outside the lock, since the lock is needed only while the file is read.
    std::reverse(entries.begin(), entries.end());
    return entries;
}

void record_plugin_action(std::string_view plugin_id, std::string_view action, const ActionResult* result,
                          const Error* error) {
    try {
        ActivityEntry entry;
        entry.at = now_rfc3339_utc();
        entry.pluginId = std::string(plugin_id);
        entry.action = std::string(action);
        // An error takes precedence when both pointers are given. Only the failure's details are
        // sanitized; the summary and a success message are stored as they are.
        if (error != nullptr) {
            const CommandError failure = command_error_from("plugin_action", *error);
            entry.outcome = ActivityOutcome::Failed;
            entry.summary = failure.summary;
            entry.details = sanitize_activity_details(failure.details);
        } else if (result != nullptr) {
            entry.outcome = ActivityOutcome::Succeeded;
            entry.version = result->version;
            entry.summary = result->message;
        } else {
            // With neither pointer set, nothing is written and the file stays untouched.
            return;  // no outcome to record
        }

        fs::path folder;
        try {
            folder = data_dir();
        } catch (const Error&) {
            write_stderr_line("activity log: could not resolve the app data directory");
            return;
        }
        const fs::path file = native_join(folder, "activity-log.json");

        // Taken only after the entry is built and the path is resolved, so the lock covers just
        // the file work.
        std::lock_guard<std::mutex> lock(activity_log_lock);
        try {
            append_activity_entry(file, entry);
        } catch (const Error& e) {
            write_stderr_line("activity log: " + e.full());
        }
    } catch (const std::exception& e) {
        // The log never changes the outcome of the action it records.
        write_stderr_line(std::string("activity log: ") + e.what());
    }
}

std::string serialize_activity_entries(const std::vector<ActivityEntry>& entries) {
    Json array = Json::array();
    for (const ActivityEntry& entry : entries) {
        Json item;
        to_json(item, entry);
        array.push_back(std::move(item));
    }
    return to_compact_json(array);
}

// A data folder Error from read_activity_log passes through to the caller uncaught.
std::string activity_log_command() { return serialize_activity_entries(read_activity_log()); }

}  // namespace qsp
