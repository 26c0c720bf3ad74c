// Shared by the unpacking fuzz targets: a private folder per process with an
// archive file, the destination and a folder that stands for everything
// outside it, and the check that one unpacking stayed inside.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "installer/temp_dir.hpp"
#include "base/error.hpp"
#include "fuzz_support.hpp"
#include "platform/unicode.hpp"

namespace qsp::fuzz {

namespace fs = std::filesystem;

class UnpackSite {
public:
    UnpackSite() {
        root_ = create_unique_dir(system_temp_dir(), "qsp-fuzz-unpack-", 8);
        outside_ = root_ / "outside";
        fs::create_directory(outside_);
        write(outside_ / "keep.txt", "outside");
        archive_ = root_ / "package.archive";
        dest_ = root_ / "extract";
    }

    ~UnpackSite() { remove_tree_quietly(root_); }
    UnpackSite(const UnpackSite&) = delete;
    UnpackSite& operator=(const UnpackSite&) = delete;

    const fs::path& archive() const { return archive_; }
    const fs::path& dest() const { return dest_; }

    void write_archive(std::string_view bytes) const { write(archive_, bytes); }

    // After one unpacking: the private folder holds only the archive, the
    // untouched outside folder and the destination; below the destination
    // lie only folders and regular files (no link, pipe or device). Then
    // the destination is removed for the next input.
    void check_and_clear() const {
        std::size_t entries = 0;
        for (const auto& e : fs::directory_iterator(root_)) {
            ++entries;
            const fs::path& p = e.path();
            if (p != archive_ && p != outside_ && p != dest_)
                fail("something was written beside the destination", p.string());
        }
        if (entries > 3) fail("too many entries beside the destination", "");
        std::size_t outside_entries = 0;
        for (const auto& e : fs::directory_iterator(outside_)) {
            ++outside_entries;
            if (e.path().filename() != "keep.txt") fail("something was written outside", e.path().string());
        }
        if (outside_entries != 1 || read(outside_ / "keep.txt") != "outside") fail("the outside file changed", "");
        struct stat st;
        if (::lstat(dest_.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) fail("the destination is not a folder", "");
            check_tree(dest_);
        }
        remove_tree_nofollow(dest_);
    }

private:
    static void write(const fs::path& p, std::string_view bytes) {
        std::FILE* f = std::fopen(p.c_str(), "wb");
        if (f == nullptr) fail("cannot write", p.string());
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    static std::string read(const fs::path& p) {
        std::FILE* f = std::fopen(p.c_str(), "rb");
        if (f == nullptr) return {};
        std::string out(64, '\0');
        out.resize(std::fread(out.data(), 1, out.size(), f));
        std::fclose(f);
        return out;
    }
    // Walks the tree with the working folder, one level at a time, so that
    // no path grows past the system's limit however deep the archive goes.
    static void check_tree(const fs::path& folder) {
        const int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (back < 0 || ::chdir(folder.c_str()) != 0) fail("cannot enter", folder.string());
        check_here();
        if (::fchdir(back) != 0) fail("cannot go back", "");
        ::close(back);
    }
    static void check_here() {
        std::vector<std::string> names;
        DIR* dir = ::opendir(".");
        if (dir == nullptr) fail("cannot list", "");
        while (dirent* e = ::readdir(dir)) {
            const std::string_view name = e->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(dir);
        for (const std::string& name : names) {
            if (!utf8_is_valid(name)) fail("a name written is not UTF-8", name);
            struct stat st;
            if (::lstat(name.c_str(), &st) != 0) fail("cannot look at", name);
            if (S_ISLNK(st.st_mode)) fail("a link was created", name);
            if (S_ISDIR(st.st_mode)) {
                if (::chdir(name.c_str()) != 0) fail("cannot enter", name);
                check_here();
                if (::chdir("..") != 0) fail("cannot go back from", name);
            } else if (!S_ISREG(st.st_mode)) {
                fail("a special file was created", name);
            }
        }
    }

    fs::path root_, outside_, archive_, dest_;
};

// Runs one unpacking; an Error must carry UTF-8 messages.
template <class F>
void unpack_once(const UnpackSite& site, F&& unpack) {
    try {
        unpack(site.archive(), site.dest());
    } catch (const Error& e) {
        if (!utf8_is_valid(e.full())) fail("an error message is not UTF-8", e.full());
    }
    site.check_and_clear();
}

}  // namespace qsp::fuzz
