// Reading and writing the state files in the data folder.
#pragma once

#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/data_dir.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "state/error_context.hpp"
#include "state/json.hpp"

namespace qsp {

// True when the path's metadata can be read (links followed). Any failure
// (no such file, no folder, no access) gives false.
bool state_file_metadata_ok(const std::filesystem::path& file);

// The whole file as UTF-8 text. Throws the operating-system Error ("Is a
// directory (os error 21)" for a folder, and so on), or
// Error("stream did not contain valid UTF-8") when the bytes are not UTF-8.
std::string read_utf8_file(const std::filesystem::path& file);

// Creates the folder with all missing parents; an existing folder is fine.
// Throws the operating-system Error.
void create_folder_all(const std::filesystem::path& folder);

// Writes the whole text to the file so that readers see either the old or
// the new content, never a part: the bytes go to a temporary file in the
// same folder, are flushed to disk (unless `flush` is Later: files that may
// be lost), and the temporary file then replaces the file in one rename.
// Exactly `bytes` are written (no newline added). A file that is a link is
// replaced where the link points. On failure the temporary file is removed
// and the old file is untouched; throws the operating-system Error.
void write_state_file(const std::filesystem::path& file, std::string_view bytes,
                      files::Flush flush = files::Flush::Disk);

// One lock per state file, held around every load-change-save of that file
// within this process (a plain save takes it too).
std::mutex& settings_file_lock();
std::mutex& install_state_file_lock();

// A record kept whole in one state file. A missing file and content that does
// not parse both give the default record, silently; a file that exists but
// cannot be read fails with its read context (`read_context(f, file)` wraps
// the read). The caller holds the file's lock where it needs one.
template <class T, class Parse, class ReadContext>
T load_state_record(const std::filesystem::path& file, Parse parse, ReadContext read_context) {
    if (!state_file_metadata_ok(file)) return T{};
    const std::string text = read_context([&] { return read_utf8_file(file); }, file);
    try {
        return parse(text);
    } catch (const std::exception&) {
        return T{};
    }
}

// Writes the record as pretty JSON to `file_name` in the data folder, after
// creating the folder ("Failed to create {}"); a failed write carries the
// write context (`write_context(f, file)` wraps the write).
template <class T, class WriteContext>
void save_state_record(const char* file_name, const T& record, WriteContext write_context) {
    const std::filesystem::path folder = data_dir();
    const std::filesystem::path file = native_join(folder, file_name);
    context_create_failed([&] { create_folder_all(folder); }, folder);
    Json json;
    to_json(json, record);
    const std::string text = to_pretty_json(json);
    write_context([&] { write_state_file(file, text); }, file);
}

}  // namespace qsp
