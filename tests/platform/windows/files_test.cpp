// The Windows file layer under Windows (or wine): reading shared with
// writers and removers, new files, whole-file replacement, private folders,
// removal that never enters a link, and owner marks with their sweep.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "support/errors.hpp"
#include "support/marked_file.hpp"
#include "support/sandbox.hpp"
#include "windows_fixtures.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;

using test::error_of;
using test::Handle;
using test::make_temp_dir;
using test::read_file;
using test::write_file;

std::size_t entries_in(const fs::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
}

TEST(WindowsFiles, ReadingSharesTheFileWithWritersAndRemovers) {
    const fs::path dir = make_temp_dir("read");
    const fs::path file = dir / "state.json";
    write_file(file, "old");

    // Another program has the file open for writing (sharing it fully).
    {
        Handle writer{::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
        ASSERT_NE(writer.h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(files::read_all(file), "old");
    }

    // While we read, others may rename and remove the file.
    files::Reader in = files::Reader::open(file);
    EXPECT_TRUE(::MoveFileExW(file.c_str(), (dir / "moved.json").c_str(), 0)) << ::GetLastError();
    EXPECT_TRUE(::DeleteFileW((dir / "moved.json").c_str())) << ::GetLastError();
    char buf[8];
    EXPECT_EQ(in.read(buf, sizeof buf), 3u);
    EXPECT_EQ(std::string(buf, 3), "old");
    EXPECT_EQ(in.read(buf, sizeof buf), 0u);
}

TEST(WindowsFiles, ReaderSizePositionAndSeek) {
    const fs::path file = make_temp_dir("seek") / "data";
    write_file(file, "0123456789");
    files::Reader in = files::Reader::open(file, {.sequential = true});
    EXPECT_EQ(in.size(), 10u);
    in.seek(7);
    EXPECT_EQ(in.position(), 7u);
    char buf[8];
    ASSERT_EQ(in.read(buf, sizeof buf), 3u);
    EXPECT_EQ(std::string(buf, 3), "789");
}

TEST(WindowsFiles, ReadFailuresAreTheSystemsErrors) {
    const fs::path dir = make_temp_dir("readfail");
    EXPECT_TRUE(error_of([&] { files::read_all(dir / "missing"); }).ends_with("(os error 2)"));
    EXPECT_TRUE(error_of([&] { files::read_all(dir / "no" / "file"); }).ends_with("(os error 3)"));
    EXPECT_NE(error_of([&] { files::read_all(dir); }), "<no error>");
    // A device is no regular file: refused before anything is read.
    EXPECT_TRUE(error_of([] { files::Reader::open(L"NUL", {.regular_only = true}); }).ends_with("(os error 87)"));
    EXPECT_EQ(files::read_all(L"NUL"), "");
}

// A file mapped read-only shows the file's bytes, an empty file an empty
// view; while mapped the file cannot be cut short; the view moves with its
// owner; a large file is seen whole, each byte in place.
TEST(WindowsFiles, MappedFilesShowTheFilesBytes) {
    const fs::path dir = make_temp_dir("mapped");
    const std::string content("MZ\r\n\0\xFF\n", 7);
    write_file(dir / "small", content);
    files::MappedFile small = files::MappedFile::open(dir / "small");
    EXPECT_EQ(small.bytes(), content);
    EXPECT_TRUE(error_of([&] { files::Writer::create_or_truncate(dir / "small"); }).ends_with("(os error 1224)"));
    EXPECT_EQ(read_file(dir / "small"), content);
    files::MappedFile moved = std::move(small);
    EXPECT_EQ(moved.bytes(), content);
    EXPECT_TRUE(small.bytes().empty());

    write_file(dir / "empty", "");
    EXPECT_TRUE(files::MappedFile::open(dir / "empty").bytes().empty());
    EXPECT_TRUE(error_of([&] { files::MappedFile::open(dir / "missing"); }).ends_with("(os error 2)"));
    EXPECT_TRUE(error_of([] { files::MappedFile::open(L"NUL", {.regular_only = true}); }).ends_with("(os error 87)"));

    const std::uint64_t large = 129ull << 20;
    test::write_marked_file(dir / "large", large);
    EXPECT_TRUE(test::is_marked_file(files::MappedFile::open(dir / "large", {.sequential = true}).bytes(), large));
}

TEST(WindowsFiles, NewFilesNeverTakeAnExistingName) {
    const fs::path dir = make_temp_dir("new");
    files::write_new_file(dir / "worker.ps1", "Write-Output 1\n");
    EXPECT_EQ(read_file(dir / "worker.ps1"), "Write-Output 1\n");
    EXPECT_TRUE(error_of([&] { files::write_new_file(dir / "worker.ps1", "x"); }).ends_with("(os error 80)"));
    EXPECT_EQ(read_file(dir / "worker.ps1"), "Write-Output 1\n");
    fs::create_directory(dir / "folder");
    EXPECT_NE(error_of([&] { files::write_new_file(dir / "folder", "x"); }), "<no error>");

    write_file(dir / "download", "a much longer old content");
    files::Writer out = files::Writer::create_or_truncate(dir / "download");
    out.write("new");
    out.close();
    EXPECT_EQ(read_file(dir / "download"), "new");
}

TEST(WindowsFiles, WriterHolesSizesTimesAndReadOnly) {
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
    EXPECT_EQ(read_file(file), std::string("ab\0\0\0\0z\0\0\0", 10));

    const DWORD attributes = ::GetFileAttributesW(file.c_str());
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_READONLY);
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data));
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    EXPECT_EQ(ticks, (1700000000ull + 11644473600ull) * 10000000ull + 5000000ull);
}

TEST(WindowsFiles, ReplacementIsWholeAndLeavesNoTemporaryFile) {
    for (files::Flush flush : {files::Flush::Disk, files::Flush::Later}) {
        SCOPED_TRACE(flush == files::Flush::Disk ? "flushed to disk" : "flushed later");
        const fs::path dir = make_temp_dir("replace");
        const fs::path file = dir / "install-state.json";
        files::replace_file(file, "first", flush);
        EXPECT_EQ(read_file(file), "first");
        files::replace_file(file, "2", flush);
        EXPECT_EQ(read_file(file), "2");
        EXPECT_EQ(entries_in(dir), 1u);

        // A reader that holds the old file for a moment only delays the
        // replacement; one that keeps holding it makes it fail as it was.
        files::Reader old_reader = files::Reader::open(file);
        std::thread reader([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            old_reader.close();
        });
        // Joined also when the replacement fails (a failure, not an end of
        // the program).
        const std::string replaced = error_of([&] { files::replace_file(file, "third", flush); });
        reader.join();
        EXPECT_EQ(replaced, "<no error>");
        EXPECT_EQ(read_file(file), "third");
        EXPECT_EQ(entries_in(dir), 1u);
        {
            files::Reader holder = files::Reader::open(file);
            if (error_of([&] { files::replace_file(file, "fourth", flush); }) != "<no error>") {
                EXPECT_EQ(read_file(file), "third");
                EXPECT_EQ(entries_in(dir), 1u);
            }
        }

        // A folder in the file's place: the failure leaves no temporary file.
        fs::create_directory(dir / "folder.json");
        EXPECT_NE(error_of([&] { files::replace_file(dir / "folder.json", "x", flush); }), "<no error>");
        EXPECT_TRUE(fs::is_directory(dir / "folder.json"));
        EXPECT_EQ(entries_in(dir), 2u);
    }
}

TEST(WindowsFiles, PrivateFoldersAreCreatedExclusively) {
    const fs::path dir = make_temp_dir("private");
    EXPECT_TRUE(files::create_private_folder(dir / ".tmpAbc123"));
    EXPECT_TRUE(fs::is_directory(dir / ".tmpAbc123"));
    EXPECT_FALSE(files::create_private_folder(dir / ".tmpAbc123"));
    write_file(dir / "file", "x");
    EXPECT_FALSE(files::create_private_folder(dir / "file"));
    EXPECT_TRUE(error_of([&] { files::create_private_folder(dir / "no" / "sub"); }).ends_with("(os error 3)"));
}

TEST(WindowsFiles, RemovalTakesReadOnlyFilesAndNeverEntersLinks) {
    const fs::path root = make_temp_dir("remove");
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    write_file(outside / "keep.txt", "keep");
    const fs::path tree = root / "tree";
    fs::create_directories(tree / "a" / "b");
    write_file(tree / "a" / "b" / "c.txt", "c");
    write_file(tree / "ro.txt", "r");
    ASSERT_TRUE(::SetFileAttributesW((tree / "ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    const bool links =
        ::CreateSymbolicLinkW((tree / "a" / "dirlink").c_str(), outside.c_str(),
                              SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
    if (!links) std::printf("note: this system makes no symbolic links here; the link cases are left out\n");
    if (links) {
        ASSERT_TRUE(::CreateSymbolicLinkW((tree / "filelink").c_str(), (outside / "keep.txt").c_str(),
                                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
    }

    files::remove_tree(tree);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");

    if (links) {
        // A link given as the tree itself is removed as a link.
        ASSERT_TRUE(::CreateSymbolicLinkW((root / "link").c_str(), outside.c_str(),
                                          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
        files::remove_tree(root / "link");
        EXPECT_EQ(::GetFileAttributesW((root / "link").c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
    }

    EXPECT_NO_THROW(files::remove_tree(root / "missing"));
    write_file(root / "plain", "x");
    files::remove_tree(root / "plain");
    EXPECT_FALSE(fs::exists(root / "plain"));
}

TEST(WindowsFiles, SweepTakesOnlyFoldersWhoseOwnerHasGone) {
    const fs::path parent = make_temp_dir("sweep");
    const std::string mark = ".qsp-owner";
    const auto stage = [](std::string_view name) { return name.substr(0, 10) == "qsp-stage-"; };

    fs::create_directory(parent / "qsp-stage-live");
    files::OwnerMark live = files::OwnerMark::create(parent / "qsp-stage-live", mark);
    ASSERT_TRUE(live.held());
    EXPECT_TRUE(fs::is_regular_file(parent / "qsp-stage-live" / mark));

    fs::create_directories(parent / "qsp-stage-gone" / "extract" / "P.ofx.bundle");
    write_file(parent / "qsp-stage-gone" / "extract" / "P.ofx.bundle" / "x.txt", "x");
    files::OwnerMark::create(parent / "qsp-stage-gone", mark).release();

    fs::create_directory(parent / "qsp-stage-unmarked");
    fs::create_directories(parent / "qsp-stage-foldermark" / mark);
    fs::create_directory(parent / "other-gone");
    files::OwnerMark::create(parent / "other-gone", mark).release();

    // The mark is held: nobody may write or remove it meanwhile.
    Handle writer{::CreateFileW((parent / "qsp-stage-live" / mark).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr)};
    EXPECT_EQ(writer.h, INVALID_HANDLE_VALUE);

    EXPECT_EQ(files::remove_abandoned_folders(parent, mark, stage), 1u);
    EXPECT_FALSE(fs::exists(parent / "qsp-stage-gone"));
    for (const char* kept : {"qsp-stage-live", "qsp-stage-unmarked", "qsp-stage-foldermark", "other-gone"})
        EXPECT_TRUE(fs::exists(parent / kept)) << kept;

    live.release();
    EXPECT_EQ(files::remove_abandoned_folders(parent, mark, stage), 1u);
    EXPECT_FALSE(fs::exists(parent / "qsp-stage-live"));
    EXPECT_EQ(files::remove_abandoned_folders(parent / "missing", mark, stage), 0u);
}

// The \\?\ form of an absolute path: the names exactly as written, at any
// length.
std::wstring extended(const fs::path& path) { return L"\\\\?\\" + path.lexically_normal().wstring(); }

// A folder and a file made through the \\?\ form: names that a plain path
// does not reach (a trailing dot or space, which Windows drops from a plain
// path; a device name, which a plain path opens as the device), and paths
// longer than 260 characters with Cyrillic, CJK and emoji names. Removal by
// path, the owner's and the sweep's reach every one of them, and report
// nothing as removed that is still there.
TEST(WindowsFiles, RemovalReachesNamesAndLengthsThatOnlyTheLongFormReaches) {
    const fs::path parent = make_temp_dir("reach");
    const auto fill = [](const fs::path& folder) {
        std::wstring deep = extended(folder);
        for (const wchar_t* name : {L"\u041A\u043E\u043D\u0442\u0440\u0430\u0441\u0442.ofx.bundle", L"Contents"}) {
            deep += std::wstring(L"\\") + name;
            ASSERT_TRUE(::CreateDirectoryW(deep.c_str(), nullptr)) << ::GetLastError();
        }
        for (int i = 0; deep.size() < 400; ++i) {
            deep += L"\\\u6F22\u5B57\u30D5\u30A9\u30EB\u30C0 \U0001F600 " + std::to_wstring(i);
            ASSERT_TRUE(::CreateDirectoryW(deep.c_str(), nullptr)) << ::GetLastError();
        }
        for (const std::wstring& file :
             {deep + L"\\\u0444\u0430\u0439\u043B.txt", extended(folder) + L"\\trailing.",
              extended(folder) + L"\\trailing ", extended(folder) + L"\\NUL.txt", extended(folder) + L"\\con"}) {
            Handle h{
                ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
            ASSERT_NE(h.h, INVALID_HANDLE_VALUE) << ::GetLastError();
        }
        ASSERT_TRUE(::CreateDirectoryW((extended(folder) + L"\\folder.").c_str(), nullptr)) << ::GetLastError();
    };
    const auto gone = [](const fs::path& folder) {
        return ::GetFileAttributesW(extended(folder).c_str()) == INVALID_FILE_ATTRIBUTES;
    };
    const auto any = [](std::string_view) { return true; };

    fs::create_directory(parent / "plain");
    fill(parent / "plain");
    fs::create_directory(parent / "owned");
    files::OwnerMark owned = files::OwnerMark::create(parent / "owned", ".qsp-owner");
    ASSERT_TRUE(owned.held());
    fill(parent / "owned");
    fs::create_directory(parent / "abandoned");
    files::OwnerMark::create(parent / "abandoned", ".qsp-owner").release();
    fill(parent / "abandoned");

    EXPECT_EQ(error_of([&] { files::remove_tree(parent / "plain"); }), "<no error>");
    EXPECT_TRUE(gone(parent / "plain"));
    owned.remove_folder(parent / "owned");
    EXPECT_TRUE(gone(parent / "owned"));
    EXPECT_EQ(files::remove_abandoned_folders(parent, ".qsp-owner", any), 1u);
    EXPECT_TRUE(gone(parent / "abandoned"));
}

// What could not be removed (here a file another program holds open without
// sharing its removal) keeps the folder's mark, the sweep's and the owner's
// removal alike: the folder stays to be swept again, and goes once nothing
// holds it back.
TEST(WindowsFiles, AFolderRemovedInPartKeepsItsMarkForTheNextSweep) {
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
        const auto hold = [](const fs::path& file) {
            return ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        };
        Handle held_abandoned{hold(parent / "abandoned" / "held" / "file")};
        Handle held_owned{hold(parent / "owned" / "held" / "file")};
        ASSERT_NE(held_abandoned.h, INVALID_HANDLE_VALUE);

        EXPECT_EQ(files::remove_abandoned_folders(parent, ".qsp-owner", any), 0u);
        owned.remove_folder(parent / "owned");
        EXPECT_FALSE(owned.held());
        for (const char* name : {"abandoned", "owned"}) {
            EXPECT_TRUE(fs::is_regular_file(parent / name / ".qsp-owner")) << name;
            EXPECT_TRUE(fs::exists(parent / name / "held" / "file")) << name;
            EXPECT_FALSE(fs::exists(parent / name / "other")) << name;
        }
        // Tried again while still held back: nothing changes.
        EXPECT_EQ(files::remove_abandoned_folders(parent, ".qsp-owner", any), 0u);
    }
    EXPECT_EQ(files::remove_abandoned_folders(parent, ".qsp-owner", any), 2u);
    EXPECT_TRUE(fs::is_empty(parent));
}

TEST(WindowsFiles, AnOwnerRemovesItsMarkedFolderWhole) {
    const fs::path parent = make_temp_dir("own");
    fs::create_directories(parent / "stage" / "sub");
    write_file(parent / "stage" / "sub" / "f", "f");
    files::OwnerMark mark = files::OwnerMark::create(parent / "stage", ".qsp-owner");
    ASSERT_TRUE(mark.held());
    mark.remove_folder(parent / "stage");
    EXPECT_FALSE(mark.held());
    EXPECT_FALSE(fs::exists(parent / "stage"));

    // A folder that cannot be marked (it is gone) gives a mark not held.
    EXPECT_FALSE(files::OwnerMark::create(parent / "gone", ".qsp-owner").held());
}

TEST(WindowsFiles, RandomBytesVary) {
    unsigned char a[32] = {};
    unsigned char b[32] = {};
    fill_random(a, sizeof a);
    fill_random(b, sizeof b);
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
}

}  // namespace
}  // namespace qsp
