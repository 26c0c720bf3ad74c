#include "installer/package_checks.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include "catalog/addresses.hpp"
#include "installer/host_check.hpp"
#include "installer/plist.hpp"
#include "base/error.hpp"
#include "platform/paths.hpp"

namespace qsp {
namespace fs = std::filesystem;

namespace {

Error system_error(const std::error_code& ec) {
    return ec.category() == std::system_category() || ec.category() == std::generic_category() ? Error::os(ec.value())
                                                                                               : Error(ec.message());
}

// Depth-first search below `folder` (at `depth`); links are never entered.
std::optional<fs::path> search(const fs::path& folder, int depth) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        const fs::directory_entry& entry = *it;
        std::error_code tec;
        if (entry.is_symlink(tec) || tec) continue;
        if (!entry.is_directory(tec) || tec) continue;
        if (entry.path().filename().string().ends_with(BUNDLE_SUFFIX)) return entry.path();
        if (depth + 1 < BUNDLE_SEARCH_DEPTH) {
            if (auto found = search(entry.path(), depth + 1)) return found;
        }
    }
    return std::nullopt;
}

bool inside(const fs::path& root, const fs::path& p) {
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (q == p.end() || *r != *q) return false;
    }
    return true;
}

}  // namespace

std::optional<fs::path> find_ofx_bundle(const fs::path& start) {
    std::error_code ec;
    // The start folder is depth 0; it is entered even when it is a link.
    if (!fs::is_directory(start, ec)) return std::nullopt;
    if (start.filename().string().ends_with(BUNDLE_SUFFIX)) return start;
    return search(start, 0);
}

bool is_plain_bundle_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of("/\\:") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

void verify_bundle_identity(const fs::path& bundle, const PlatformPackage& package) {
    std::string name = bundle.filename().string();
    // A name that is not UTF-8 is no text at all: it is compared and shown
    // as the empty text.
    if (!utf8_is_valid(name)) name.clear();
    // A bundle name that is not one plain part could make the staged bundle
    // path leave the staging folder; it never matches.
    if (name != package.bundleName || !is_plain_bundle_name(package.bundleName))
        throw Error("Expected a bundle named " + package.bundleName + ", but the package contained " + name);

    fs::path plist_path = bundle / INFO_PLIST_PATH;
    std::error_code ec;
    if (!fs::exists(plist_path, ec) || ec) return;
    PlistRoot root = with_context([&] { return read_plist_file(plist_path); },
                                  [] { return std::string("Failed to read the bundle's Info.plist"); });
    std::string identifier;
    if (root.is_dict) identifier = root.string_value("CFBundleIdentifier").value_or(std::string());
    if (identifier != package.bundleIdentifier)
        throw Error("Bundle identifier mismatch. Expected " + package.bundleIdentifier + ", found " + identifier);
}

std::optional<std::string> bundle_version(const fs::path& bundle) {
    // Any failure gives none, one of memory included.
    try {
        const PlistRoot root = read_plist_file(bundle / INFO_PLIST_PATH);
        if (!root.is_dict) return std::nullopt;
        const char* key = root.has("CFBundleShortVersionString") ? "CFBundleShortVersionString" : "CFBundleVersion";
        const std::optional<std::string> value = root.string_value(key);
        if (!value) return std::nullopt;
        std::string version(trim_unicode_space(*value));
        if (version.empty()) return std::nullopt;
        return version;
    } catch (...) {
        return std::nullopt;
    }
}

void copy_dir_all(const fs::path& source, const fs::path& dest) {
    std::error_code ec;
    fs::path source_real = fs::canonical(source, ec);
    if (ec) throw system_error(ec);
    fs::create_directories(dest, ec);
    if (ec) throw system_error(ec);

    fs::recursive_directory_iterator it(source, fs::directory_options::none, ec);
    if (ec) throw system_error(ec);
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw system_error(ec);
        const fs::directory_entry& entry = *it;
        fs::path target = dest / entry.path().lexically_relative(source);
        bool is_link = entry.is_symlink(ec);
        if (ec) throw system_error(ec);
        if (!is_link && entry.is_directory(ec)) {
            fs::create_directories(target, ec);
            if (ec) throw system_error(ec);
            continue;
        }
        if (ec) throw system_error(ec);
        if (is_link) {
            // A link is copied as the file it names, only from inside the source.
            fs::path resolved = fs::canonical(entry.path(), ec);
            if (ec) throw system_error(ec);
            // Refused: the elevated copy would otherwise carry any file that
            // the administrator may read into the plugin folder.
            if (!inside(source_real, resolved))
                throw Error("The bundle folder holds a link that points outside it: " + path_display(entry.path()));
        }
        fs::create_directories(target.parent_path(), ec);
        if (ec) throw system_error(ec);
        // A file already there is replaced: removed first (a link as the
        // link), since the C++ library's overwriting copy refuses an
        // existing file on Windows.
        fs::remove(target, ec);
        if (ec) throw system_error(ec);
        fs::copy_file(entry.path(), target, fs::copy_options::none, ec);
        if (ec) throw system_error(ec);
    }
}

fs::path bundle_dir_source(const PlatformPackage& package) {
    if (!package.downloadUrl) throw Error("This package has no source path");
    // The address is UTF-8 text, whatever the system's own code page.
    fs::path path = path_from_utf8(local_address_path(*package.downloadUrl));
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) throw Error("Source bundle not found at " + path_display(path));
    return path;
}

TempDir create_staging_dir() {
    try {
        return TempDir::create_owned(STAGING_FOLDER.prefix, STAGING_FOLDER.random_len);
    } catch (const Error& e) {
        throw Error("Failed to create a staging directory", e);
    }
}

void stage_extracted_bundle(const fs::path& found, const fs::path& staged) {
    std::error_code ec;
    fs::rename(found, staged, ec);
    if (ec) throw Error("Failed to stage the extracted bundle", system_error(ec));
}

}  // namespace qsp
