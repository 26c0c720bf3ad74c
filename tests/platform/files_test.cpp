// The Linux file layer on its own: reading that refuses what is not a
// regular file without blocking, new files that never go through a name or
// link already there, the writer's holes, sizes, times and permissions, the
// confined writer, and the small system answers beside them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "platform/child_process.hpp"
#include "platform/confined_writer.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "platform/script_host.hpp"
#include "platform/thread_locale.hpp"
#include "support/errors.hpp"
#include "support/marked_file.hpp"
#include "support/sandbox.hpp"
#include "support/undeletable.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::make_temp_dir;
using test::read_file;
using test::Undeletable;
using test::write_file;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
}

TEST(Files, RegularOnlyReadingRefusesOtherKindsWithoutBlocking) {
    const fs::path dir = make_temp_dir("regular");
    write_file(dir / "f", "bytes");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");

    EXPECT_EQ(files::read_all(dir / "f", {.regular_only = true}), "bytes");
    // A pipe nobody writes to would block an ordinary open.
    EXPECT_EQ(error_of([&] { files::read_all(dir / "pipe", {.regular_only = true}); }),
              "Invalid argument (os error 22)");
    EXPECT_EQ(error_of([&] { files::read_all(dir / "folder", {.regular_only = true}); }),
              "Is a directory (os error 21)");
    // Without the option a folder opens, and reading it fails.
    EXPECT_EQ(error_of([&] { files::read_all(dir / "folder"); }), "Is a directory (os error 21)");
    EXPECT_EQ(error_of([&] { files::read_all(dir / "missing"); }), "No such file or directory (os error 2)");
}

TEST(Files, ReaderSizePositionAndSeek) {
    const fs::path file = make_temp_dir("seek") / "data";
    write_file(file, "0123456789");
    files::Reader in = files::Reader::open(file, {.sequential = true});
    EXPECT_EQ(in.size(), 10u);
    in.seek(7);
    EXPECT_EQ(in.position(), 7u);
    char buf[8];
    ASSERT_EQ(in.read(buf, sizeof buf), 3u);
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_EQ(in.read(buf, sizeof buf), 0u);
}

// A file mapped read-only shows the file's bytes, an empty file an empty
// view; the view stays valid after the file's name is gone and moves with its
// owner; a large file is seen whole, each byte in place.
TEST(Files, MappedFilesShowTheFilesBytes) {
    const fs::path dir = make_temp_dir("mapped");
    const std::string content("#!/bin/sh\n\0\xFF\n", 13);
    write_file(dir / "small", content);
    files::MappedFile small = files::MappedFile::open(dir / "small");
    EXPECT_EQ(small.bytes(), content);
    fs::remove(dir / "small");
    files::MappedFile moved = std::move(small);
    EXPECT_EQ(moved.bytes(), content);
    EXPECT_TRUE(small.bytes().empty());

    write_file(dir / "empty", "");
    EXPECT_TRUE(files::MappedFile::open(dir / "empty").bytes().empty());
    EXPECT_EQ(error_of([&] { files::MappedFile::open(dir / "missing"); }), "No such file or directory (os error 2)");
    // Opened as Reader::open opens a file.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(error_of([&] { files::MappedFile::open(dir / "pipe", {.regular_only = true}); }),
              "Invalid argument (os error 22)");

    const std::uint64_t large = 129ull << 20;
    test::write_marked_file(dir / "large", large);
    EXPECT_TRUE(test::is_marked_file(files::MappedFile::open(dir / "large", {.sequential = true}).bytes(), large));
}

TEST(Files, NewFilesArePrivateAndNeverGoThroughALink) {
    const fs::path dir = make_temp_dir("new");
    files::write_new_file(dir / "worker.ps1", "echo 1\n");
    EXPECT_EQ(read_file(dir / "worker.ps1"), "echo 1\n");
    EXPECT_EQ(mode_of(dir / "worker.ps1") & 0777, 0600u);
    EXPECT_EQ(error_of([&] { files::write_new_file(dir / "worker.ps1", "x"); }), "File exists (os error 17)");
    EXPECT_EQ(read_file(dir / "worker.ps1"), "echo 1\n");

    // A dangling link names a file that does not exist yet: still refused,
    // and nothing is created where it points.
    fs::create_symlink(dir / "target", dir / "launch.ps1");
    EXPECT_EQ(error_of([&] { files::write_new_file(dir / "launch.ps1", "x"); }), "File exists (os error 17)");
    EXPECT_FALSE(fs::exists(dir / "target"));

    write_file(dir / "download", "a much longer old content");
    files::Writer out = files::Writer::create_or_truncate(dir / "download");
    out.write("new");
    out.close();
    EXPECT_EQ(read_file(dir / "download"), "new");
}

TEST(Files, WriterHolesSizesTimesAndReadOnly) {
    const fs::path file = make_temp_dir("writer") / "entry";
    files::Writer out = files::Writer::create_new(file);
    out.write("ab");
    out.seek(6);  // a hole
    out.write("z");
    out.set_size(10);
    EXPECT_EQ(out.size(), 10u);
    out.set_times(1700000000, 500000000);
    out.make_read_only();
    out.close();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);  // before a read touches the access time
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1700000000);
    EXPECT_EQ(read_file(file), std::string("ab\0\0\0\0z\0\0\0", 10));
}

TEST(Files, ReplacementKeepsPermissionsAndReplacesALinkItself) {
    for (files::Flush flush : {files::Flush::Disk, files::Flush::Later}) {
        SCOPED_TRACE(flush == files::Flush::Disk ? "flushed to disk" : "flushed later");
        const fs::path dir = make_temp_dir("replace");
        write_file(dir / "real.json", "old");
        ::chmod((dir / "real.json").c_str(), 0640);
        files::replace_file(dir / "real.json", "new", flush);
        EXPECT_EQ(read_file(dir / "real.json"), "new");
        EXPECT_EQ(mode_of(dir / "real.json") & 0777, 0640u);

        // Callers that want to write through a link resolve it first.
        fs::create_symlink(dir / "real.json", dir / "link.json");
        files::replace_file(dir / "link.json", "own", flush);
        EXPECT_FALSE(fs::is_symlink(dir / "link.json"));
        EXPECT_EQ(read_file(dir / "link.json"), "own");
        EXPECT_EQ(read_file(dir / "real.json"), "new");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
    }
}

TEST(Files, PrivateFoldersAreCreatedExclusively) {
    const fs::path dir = make_temp_dir("private");
    EXPECT_TRUE(files::create_private_folder(dir / ".tmpAbc123"));
    EXPECT_EQ(mode_of(dir / ".tmpAbc123") & 0777, 0700u);
    EXPECT_FALSE(files::create_private_folder(dir / ".tmpAbc123"));
    fs::create_symlink(dir / "elsewhere", dir / "link");
    EXPECT_FALSE(files::create_private_folder(dir / "link"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    EXPECT_EQ(error_of([&] { files::create_private_folder(dir / "no" / "sub"); }),
              "No such file or directory (os error 2)");
}

TEST(Files, OwnerMarkIsHeldUntilReleased) {
    const fs::path parent = make_temp_dir("mark");
    const auto any = [](std::string_view) { return true; };
    fs::create_directory(parent / "a");
    files::OwnerMark mark = files::OwnerMark::create(parent / "a", ".qsp-owner");
    ASSERT_TRUE(mark.held());
    EXPECT_EQ(files::remove_abandoned_folders(parent, ".qsp-owner", any), 0u);
    files::OwnerMark moved = std::move(mark);
    EXPECT_FALSE(mark.held());
    EXPECT_EQ(files::remove_abandoned_folders(parent, ".qsp-owner", any), 0u);
    moved.release();
    EXPECT_EQ(files::remove_abandoned_folders(parent, ".qsp-owner", any), 1u);
    EXPECT_FALSE(fs::exists(parent / "a"));
    EXPECT_FALSE(files::OwnerMark::create(parent / "a", ".qsp-owner").held());
}

// What could not be removed keeps the folder's mark, the sweep's and the
// owner's removal alike: the folder stays to be swept again, and goes once
// nothing holds it back.
TEST(Files, AFolderRemovedInPartKeepsItsMarkForTheNextSweep) {
    const fs::path parent = make_temp_dir("partial");
    const auto any = [](std::string_view) { return true; };
    for (const char* name : {"abandoned", "owned"}) {
        fs::create_directories(parent / name / "held");
        write_file(parent / name / "held" / "file", "x");
        write_file(parent / name / "other", "y");
    }
    files::OwnerMark::create(parent / "abandoned", ".qsp-owner").release();
    files::OwnerMark owned = files::OwnerMark::create(parent / "owned", ".qsp-owner");
    ASSERT_TRUE(owned.held());
    {
        Undeletable held_abandoned(parent / "abandoned" / "held" / "file");
        Undeletable held_owned(parent / "owned" / "held" / "file");
        if (!held_abandoned.reason().empty()) GTEST_SKIP() << held_abandoned.reason();

        EXPECT_EQ(files::remove_abandoned_folders(parent, ".qsp-owner", any), 0u);
        owned.remove_folder(parent / "owned");
        EXPECT_FALSE(owned.held());
        for (const char* name : {"abandoned", "owned"}) {
            EXPECT_TRUE(fs::is_regular_file(parent / name / ".qsp-owner")) << name;
            EXPECT_TRUE(fs::exists(parent / name / "held" / "file")) << name;
        }
        // Tried again while still held back: nothing changes.
        EXPECT_EQ(files::remove_abandoned_folders(parent, ".qsp-owner", any), 0u);
    }
    EXPECT_EQ(files::remove_abandoned_folders(parent, ".qsp-owner", any), 2u);
    EXPECT_TRUE(fs::is_empty(parent));
}

// A folder mounted inside a folder being removed (here a bind mount of a
// folder of the same file system) is never entered: its files stay, and so
// does the folder that holds it, marked, until it is unmounted. The sweep
// takes no candidate that is a mount itself.
TEST(Files, RemovalNeverEntersAnotherMount) {
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can bind-mount a folder";
    const fs::path parent = make_temp_dir("mounts");
    const fs::path mounted = make_temp_dir("mounted");
    write_file(mounted / "keep.txt", "keep");
    write_file(mounted / "sub" / "deep.txt", "deep");
    const auto any = [](std::string_view) { return true; };

    for (const char* name : {"abandoned", "owned", "plain", "target"})
        fs::create_directories(parent / name / "extract" / "m");
    files::OwnerMark::create(parent / "abandoned", ".qsp-owner").release();
    files::OwnerMark owned = files::OwnerMark::create(parent / "owned", ".qsp-owner");
    // A marked, abandoned folder elsewhere, mounted at a candidate's name.
    const fs::path elsewhere = make_temp_dir("elsewhere") / "stage";
    fs::create_directories(elsewhere);
    write_file(elsewhere / "keep.txt", "keep");
    files::OwnerMark::create(elsewhere, ".qsp-owner").release();

    // Unmounted when the test ends, however it ends.
    struct Mounts {
        std::vector<fs::path> targets;
        bool bind(const fs::path& source, const fs::path& target) {
            if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
            targets.push_back(target);
            return true;
        }
        void clear() {
            for (const fs::path& target : targets) ::umount2(target.c_str(), MNT_DETACH);
            targets.clear();
        }
        ~Mounts() { clear(); }
    } mounts;
    for (const char* name : {"abandoned", "owned", "plain"}) {
        if (!mounts.bind(mounted, parent / name / "extract" / "m"))
            GTEST_SKIP() << "bind mount refused: " << std::strerror(errno);
    }
    ASSERT_TRUE(mounts.bind(elsewhere, parent / "target")) << std::strerror(errno);

    EXPECT_EQ(files::remove_abandoned_folders(parent, ".qsp-owner", any), 0u);
    owned.remove_folder(parent / "owned");
    EXPECT_NE(error_of([&] { files::remove_tree(parent / "plain"); }), "<no error>");
    const auto content = [](const fs::path& p) { return fs::exists(p) ? read_file(p) : std::string("<missing>"); };
    EXPECT_EQ(content(mounted / "keep.txt"), "keep");
    EXPECT_EQ(content(mounted / "sub" / "deep.txt"), "deep");
    EXPECT_EQ(content(elsewhere / "keep.txt"), "keep");
    for (const char* name : {"abandoned", "owned"})
        EXPECT_TRUE(fs::is_regular_file(parent / name / ".qsp-owner")) << name;

    mounts.clear();
    EXPECT_EQ(files::remove_abandoned_folders(parent, ".qsp-owner", any), 2u);
    files::remove_tree(parent / "plain");
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(parent), fs::directory_iterator()),
              std::vector<fs::path>{parent / "target"});
    EXPECT_EQ(content(mounted / "keep.txt"), "keep");
}

TEST(ConfinedWriter, WritesBelowTheDestinationAndNowhereElse) {
    const fs::path root = make_temp_dir("confined");
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    write_file(outside / "keep.txt", "keep");
    const fs::path dest = root / "dest";

    ConfinedWriter writer(dest);
    files::Writer out = writer.create_file({"P.ofx.bundle", "Contents", "Info.plist"});
    out.write("plist");
    out.close();
    EXPECT_EQ(read_file(dest / "P.ofx.bundle/Contents/Info.plist"), "plist");
    EXPECT_EQ(mode_of(dest / "P.ofx.bundle/Contents") & 0777, 0755u);
    EXPECT_EQ(writer.target({"a", "b"}), dest / "a" / "b");

    // A link in the tree is never followed, as a folder or as a file.
    fs::create_directory_symlink(outside, dest / "up");
    EXPECT_NE(error_of([&] { writer.folder({"up", "x"}, 2); }), "<no error>");
    EXPECT_NE(error_of([&] { writer.create_file({"up", "keep.txt"}); }), "<no error>");
    fs::create_symlink(outside / "keep.txt", dest / "file-link");
    files::Writer replaced = writer.create_file({"file-link"});
    replaced.write("mine");
    replaced.close();
    EXPECT_FALSE(fs::is_symlink(dest / "file-link"));
    EXPECT_EQ(read_file(dest / "file-link"), "mine");
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(outside / "x"));

    // A folder is never replaced by a file; parts must be plain names.
    EXPECT_EQ(error_of([&] { writer.create_file({"P.ofx.bundle"}); }), "Is a directory (os error 21)");
    for (const char* bad : {"", ".", "..", "a/b"})
        EXPECT_EQ(error_of([&] { writer.folder({bad}, 1); }), "Invalid argument (os error 22)") << bad;
}

// Reading below the destination holds to the same rules: regular files
// only, no link followed, nothing created on the way.
TEST(ConfinedWriter, ReadsOnlyRegularFilesBelowTheDestination) {
    const fs::path root = make_temp_dir("confined-read");
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    write_file(outside / "keep.txt", "keep");
    const fs::path dest = root / "dest";
    ConfinedWriter writer(dest);
    files::Writer out = writer.create_file({"P", "file.txt"});
    out.write("mine");
    out.close();
    fs::create_directory_symlink(outside, dest / "P" / "up");
    fs::create_symlink(outside / "keep.txt", dest / "P" / "file-link");
    ASSERT_EQ(::mkfifo((dest / "P" / "pipe").c_str(), 0600), 0);

    files::Reader in = writer.open_file({"P", "file.txt"});
    std::string text(16, '\0');
    text.resize(in.read(text.data(), text.size()));
    EXPECT_EQ(text, "mine");
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"P", "up", "keep.txt"}, "Not a directory (os error 20)"},
        {{"P", "file-link"}, "Too many levels of symbolic links (os error 40)"},
        {{"P"}, "Is a directory (os error 21)"},
        {{"P", "pipe"}, "Invalid argument (os error 22)"},
        {{"P", "missing"}, "No such file or directory (os error 2)"},
        {{"new", "missing"}, "No such file or directory (os error 2)"},
        {{"P", ".."}, "Invalid argument (os error 22)"},
    };
    for (const auto& [parts, error] : refused) EXPECT_EQ(error_of([&] { writer.open_file(parts); }), error);
    EXPECT_FALSE(fs::exists(dest / "new"));
}

TEST(Utf8ThreadLocale, ThisThreadConvertsAsUtf8WhileItLives) {
    std::thread([] {
        ::uselocale(LC_GLOBAL_LOCALE);
        const std::size_t before = MB_CUR_MAX;
        {
            const Utf8ThreadLocale utf8;
            EXPECT_EQ(MB_CUR_MAX, 6u);
        }
        EXPECT_EQ(MB_CUR_MAX, before);
    }).join();
}

TEST(PlatformAnswers, LinuxPathsScriptHostAndRandomBytes) {
    EXPECT_EQ(native_path_rules(), PathRules::Posix);
    EXPECT_EQ(path_argument(fs::path("/opt/\xFF/x")), "/opt/\xFF/x");  // the bytes, as they are
    EXPECT_EQ(path_display(fs::path("/opt/\xFF/x")), "/opt/\xEF\xBF\xBD/x");
    EXPECT_EQ(system_script_host(), ScriptHost::PosixShell);
    const ScriptHostCommand host = script_host_command();
    EXPECT_EQ(host.program, "/bin/sh");
    EXPECT_TRUE(host.args.empty());

    unsigned char a[32] = {};
    unsigned char b[32] = {};
    fill_random(a, sizeof a);
    fill_random(b, sizeof b);
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
}

}  // namespace
}  // namespace qsp
