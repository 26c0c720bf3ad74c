#include "state/state_file.hpp"

#include <string>
#include <system_error>

#include "base/error.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace qsp {

namespace fs = std::filesystem;

namespace {

// The file that a write should replace: where a link points, when it does.
fs::path write_target(const fs::path& file) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(file, ec))) {
        fs::path resolved = fs::canonical(file, ec);
        if (!ec) return resolved;
    }
    return file;
}

}  // namespace

bool state_file_metadata_ok(const fs::path& file) {
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

std::string read_utf8_file(const fs::path& file) {
    std::string text = files::read_all(file);
    if (!utf8_is_valid(text)) throw Error("stream did not contain valid UTF-8");
    return text;
}

void create_folder_all(const fs::path& folder) { files::create_folders(folder); }

void write_state_file(const fs::path& file, std::string_view bytes, files::Flush flush) {
    files::replace_file(write_target(file), bytes, flush);
}

std::mutex& settings_file_lock() {
    static std::mutex m;
    return m;
}

std::mutex& install_state_file_lock() {
    static std::mutex m;
    return m;
}

}  // namespace qsp
