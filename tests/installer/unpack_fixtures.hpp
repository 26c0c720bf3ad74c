// Test packages: real zip and tar.gz files written with libarchive's writer,
// including entries that no honest archiver would produce.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qsp::test {

struct ArchiveItem {
    enum class Kind { File, Folder, Symlink, Hardlink, Fifo };
    std::string name;
    std::string data;
    Kind kind = Kind::File;
    std::string link;  // target of a Symlink or Hardlink
    int mode = 0644;
    std::time_t mtime = 1600000000;

    static ArchiveItem file(std::string name, std::string data, int mode = 0644) {
        return {std::move(name), std::move(data), Kind::File, {}, mode};
    }
    static ArchiveItem folder(std::string name) { return {std::move(name), {}, Kind::Folder, {}, 0755}; }
    static ArchiveItem symlink(std::string name, std::string target) {
        return {std::move(name), {}, Kind::Symlink, std::move(target), 0777};
    }
    static ArchiveItem hardlink(std::string name, std::string target) {
        return {std::move(name), {}, Kind::Hardlink, std::move(target), 0644};
    }
    static ArchiveItem fifo(std::string name) { return {std::move(name), {}, Kind::Fifo, {}, 0644}; }
};

enum class ArchiveKind { Zip, TarGz, PlainTar, GzipOnly };

inline void write_archive(const std::filesystem::path& path, const std::vector<ArchiveItem>& items,
                          ArchiveKind kind, const char* zip_options = nullptr,
                          const char* passphrase = nullptr) {
    archive* a = archive_write_new();
    auto check = [&](int r, const char* what) {
        if (r < ARCHIVE_WARN) {
            std::string msg = std::string(what) + ": " + (archive_error_string(a) ? archive_error_string(a) : "?");
            archive_write_free(a);
            throw std::runtime_error(msg);
        }
    };
    switch (kind) {
        case ArchiveKind::Zip:
            check(archive_write_set_format_zip(a), "format");
            if (zip_options) check(archive_write_set_options(a, zip_options), "options");
            if (passphrase) check(archive_write_set_passphrase(a, passphrase), "passphrase");
            break;
        case ArchiveKind::TarGz:
            check(archive_write_set_format_pax_restricted(a), "format");
            check(archive_write_add_filter_gzip(a), "gzip");
            break;
        case ArchiveKind::PlainTar:
            check(archive_write_set_format_pax_restricted(a), "format");
            break;
        case ArchiveKind::GzipOnly:
            check(archive_write_set_format_raw(a), "format");
            check(archive_write_add_filter_gzip(a), "gzip");
            break;
    }
    check(archive_write_open_filename(a, path.c_str()), "open");
    for (const ArchiveItem& item : items) {
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, item.name.c_str());
        archive_entry_set_mtime(e, item.mtime, 0);
        archive_entry_set_perm(e, static_cast<mode_t>(item.mode));
        switch (item.kind) {
            case ArchiveItem::Kind::File:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_size(e, static_cast<la_int64_t>(item.data.size()));
                break;
            case ArchiveItem::Kind::Folder:
                archive_entry_set_filetype(e, AE_IFDIR);
                break;
            case ArchiveItem::Kind::Symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_copy_symlink(e, item.link.c_str());
                break;
            case ArchiveItem::Kind::Hardlink:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_copy_hardlink(e, item.link.c_str());
                break;
            case ArchiveItem::Kind::Fifo:
                archive_entry_set_filetype(e, AE_IFIFO);
                break;
        }
        check(archive_write_header(a, e), "header");
        if (!item.data.empty()) {
            la_ssize_t n = archive_write_data(a, item.data.data(), item.data.size());
            if (n < 0) check(static_cast<int>(n), "data");
        }
        archive_entry_free(e);
    }
    check(archive_write_close(a), "close");
    archive_write_free(a);
}

inline void write_zip(const std::filesystem::path& path, const std::vector<ArchiveItem>& items,
                      const char* options = nullptr, const char* passphrase = nullptr) {
    write_archive(path, items, ArchiveKind::Zip, options, passphrase);
}
inline void write_tar_gz(const std::filesystem::path& path, const std::vector<ArchiveItem>& items) {
    write_archive(path, items, ArchiveKind::TarGz);
}

// Every path below `root`, relative and with "/" separators; folders end in "/".
inline std::set<std::string> tree_of(const std::filesystem::path& root) {
    std::set<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) return out;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != decltype(it)(); ++it) {
        std::string rel = it->path().lexically_relative(root).generic_string();
        if (it->is_directory() && !it->is_symlink()) rel += "/";
        out.insert(rel);
    }
    return out;
}

}  // namespace qsp::test
