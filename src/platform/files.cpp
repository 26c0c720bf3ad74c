/*
 * Holds the file code shared by both systems: whole-file reading with a size cap, writing a new
 * file in one call, and naming replace_file's temporary file.
 */
#include "platform/files.hpp"

#include <atomic>

namespace qsp::files {

std::string read_all(const std::filesystem::path& path, ReadOptions options, std::size_t max_bytes) {
    Reader in = Reader::open(path, options);
    std::string text;
    char buf[65536];
    // The check comes before each read, so up to one buffer (64 KiB) past max_bytes can be
    // appended, which lets the caller see the excess.
    while (text.size() <= max_bytes) {
        const std::size_t n = in.read(buf, sizeof buf);
        if (n == 0) break;
        text.append(buf, n);
    }
    return text;
}

void write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    Writer out = Writer::create_new(path);
    out.write(bytes);
    // Closing here turns a failed close into an error instead of losing it in the destructor.
    out.close();
}

namespace detail {

std::filesystem::path replacement_temp_path(const std::filesystem::path& file, std::string_view process_id) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path folder = file.parent_path();
    // A bare name has no parent, so "x" becomes "./.x.tmp-<id>-0".
    if (folder.empty()) folder = ".";
    std::filesystem::path temp = folder / ".";
    temp += file.filename().native();
    temp += ".tmp-" + std::string(process_id) + "-" + std::to_string(counter++);
    return temp;
}

}  // namespace detail

}  // namespace qsp::files
