// The confined writer under Windows (or wine): folders and files below the
// destination, names that Windows reads as something else refused, links
// and junctions in the tree neither entered nor written through, folders on
// the way held in place, and paths beyond the old 260-character limit.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/confined_writer.hpp"
#include "platform/files.hpp"
#include "support/errors.hpp"
#include "support/sandbox.hpp"
#include "windows_fixtures.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using Parts = std::vector<std::string>;
using test::error_of;
using test::Handle;

// A path in its \\?\ form, which reaches paths of any length.
std::wstring long_form(const fs::path& path) { return L"\\\\?\\" + fs::absolute(path).native(); }

// A new empty folder for one test.
fs::path fresh_folder(const std::string& hint) { return test::make_temp_dir("confined-" + hint); }

// Removes the test's folder when the test ends, after the writers that it
// declares later (which hold their folders open) are gone.
struct RemovedAtEnd {
    fs::path root;
    ~RemovedAtEnd() {
        try {
            files::remove_tree(long_form(root));
        } catch (...) {}
    }
};

void put(const fs::path& path, const std::string& bytes) {
    Handle out{::CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr)};
    ASSERT_NE(out.h, INVALID_HANDLE_VALUE) << ::GetLastError();
    DWORD wrote = 0;
    ASSERT_TRUE(::WriteFile(out.h, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr));
}

// The file's bytes, or "<missing>".
std::string get(const fs::path& path) {
    Handle in{::CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (in.h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string out(4096, '\0');
    DWORD got = 0;
    if (!::ReadFile(in.h, out.data(), static_cast<DWORD>(out.size()), &got, nullptr)) return "<unreadable>";
    out.resize(got);
    return out;
}

DWORD attributes_of(const fs::path& path) { return ::GetFileAttributesW(long_form(path).c_str()); }

bool is_plain_folder(const fs::path& path) {
    const DWORD a = attributes_of(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool is_plain_file(const fs::path& path) {
    const DWORD a = attributes_of(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

// The names in a folder.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::u8string name = it->path().filename().u8string();
        out.insert(std::string(name.begin(), name.end()));
    }
    return out;
}

void write_through(ConfinedWriter& writer, const Parts& parts, const std::string& bytes) {
    files::Writer out = writer.create_file(parts);
    out.write(bytes);
    out.close();
}

// ---- links -------------------------------------------------------------------

enum class LinkKind { FolderSymlink, Junction };

std::string kind_name(LinkKind kind) { return kind == LinkKind::FolderSymlink ? "folder symlink" : "junction"; }

// Makes `link` a junction to the folder `target`.
bool make_junction(const fs::path& link, const fs::path& target) {
    if (!::CreateDirectoryW(long_form(link).c_str(), nullptr)) return false;
    const std::wstring substitute = L"\\??\\" + fs::absolute(target).native();
    const std::wstring print = fs::absolute(target).native();
    // REPARSE_DATA_BUFFER of a mount point: tag, length, reserved, then the
    // offsets and lengths of both names and the names themselves.
    std::vector<char> buffer(8 + 8 + (substitute.size() + print.size() + 2) * sizeof(wchar_t));
    const auto u16 = [&](std::size_t at, std::size_t v) {
        const auto w = static_cast<WORD>(v);
        std::memcpy(buffer.data() + at, &w, sizeof w);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, sizeof tag);
    u16(4, buffer.size() - 8);
    u16(8, 0);
    u16(10, substitute.size() * sizeof(wchar_t));
    u16(12, (substitute.size() + 1) * sizeof(wchar_t));
    u16(14, print.size() * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    bool made = false;
    {
        Handle h{::CreateFileW(long_form(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
        DWORD got = 0;
        made = h.h != INVALID_HANDLE_VALUE &&
               ::DeviceIoControl(h.h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                 nullptr, 0, &got, nullptr);
    }
    if (!made) ::RemoveDirectoryW(long_form(link).c_str());
    return made;
}

bool is_reparse_point(const fs::path& path) {
    const DWORD a = attributes_of(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// What made a link: nothing, Windows, or (under wine) the Unix ln.
enum class Made { Nothing, Windows, Unix };

// wine makes no Windows links (CreateSymbolicLinkW answers without making
// one, junctions are refused), but it runs Unix programs, and it lists a
// Unix symbolic link to a folder as a reparse point (its handles see through
// the link). There the link is made by the Unix ln; false anywhere else.
bool make_unix_link(const fs::path& link, const fs::path& target, bool folder) {
    using UnixName = char*(CDECL*)(LPCWSTR);
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    auto unix_name =
        reinterpret_cast<UnixName>(reinterpret_cast<void*>(::GetProcAddress(kernel32, "wine_get_unix_file_name")));
    if (unix_name == nullptr) return false;
    const auto unix_path = [&](const fs::path& p) {
        char* name = unix_name(fs::absolute(p).c_str());
        if (name == nullptr) return std::wstring();
        const std::wstring out(name, name + std::strlen(name));  // ASCII test paths
        ::HeapFree(::GetProcessHeap(), 0, name);
        return out;
    };
    std::wstring command = L"Z:\\bin\\ln -s \"" + unix_path(target) + L"\" \"" + unix_path(link) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // The Unix program is not waited for through its handle.
    const auto made = [&] { return folder ? is_reparse_point(link) : attributes_of(link) != INVALID_FILE_ATTRIBUTES; };
    for (int i = 0; i < 100 && !made(); ++i) ::Sleep(50);
    return made();
}

// Makes `link` a link of the kind to the folder `target` (symbolic links
// need developer mode or administrator rights).
Made make_folder_link(LinkKind kind, const fs::path& link, const fs::path& target) {
    if (kind == LinkKind::Junction) {
        if (make_junction(link, target) && is_reparse_point(link)) return Made::Windows;
    } else {
        ::CreateSymbolicLinkW(long_form(link).c_str(), fs::absolute(target).c_str(),
                              SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
        if (is_reparse_point(link)) return Made::Windows;
    }
    return make_unix_link(link, target, true) ? Made::Unix : Made::Nothing;
}

Made make_file_link(const fs::path& link, const fs::path& target) {
    ::CreateSymbolicLinkW(long_form(link).c_str(), fs::absolute(target).c_str(),
                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    if (is_reparse_point(link)) return Made::Windows;
    return make_unix_link(link, target, false) ? Made::Unix : Made::Nothing;
}

// ---- tests -------------------------------------------------------------------

TEST(WindowsConfinedWriter, CreatesTheDestinationItsFoldersAndFiles) {
    const fs::path root = fresh_folder("make");
    const RemovedAtEnd cleanup{root};
    const fs::path dest = root / "stage" / "extract";  // neither exists yet
    ConfinedWriter writer(dest);
    writer.folder({"a", "b"}, 2);
    EXPECT_TRUE(is_plain_folder(dest / "a" / "b"));
    write_through(writer, {"a", "b", "f.txt"}, "one");
    write_through(writer, {"a", "g.txt"}, "two");
    write_through(writer, {"top.txt"}, "three");
    write_through(writer, {"Zo\xC3\xAB's Plug In.ofx.bundle", "Zo\xC3\xAB's file.txt"}, "four");
    writer.folder({}, 0);
    EXPECT_EQ(get(dest / "a" / "b" / "f.txt"), "one");
    EXPECT_EQ(get(dest / "a" / "g.txt"), "two");
    EXPECT_EQ(get(dest / "top.txt"), "three");
    EXPECT_EQ(get(dest / L"Zo\u00EB's Plug In.ofx.bundle" / L"Zo\u00EB's file.txt"), "four");
    // Names near the reserved ones are plain names.
    const Parts similar = {"CONSOLE", "COM10", "LPT", "NULL.txt", "x..y", ".hidden", "a.b.c", "AUXILIARY.log", "CON_"};
    for (const std::string& name : similar) write_through(writer, {"near", name}, name);
    for (const std::string& name : similar) EXPECT_EQ(get(dest / "near" / name), name) << name;
    EXPECT_EQ(names_in(dest), (std::set<std::string>{"a", "near", "top.txt", "Zo\xC3\xAB's Plug In.ofx.bundle"}));
}

TEST(WindowsConfinedWriter, AFileReplacesAFileButNeverAFolder) {
    const fs::path root = fresh_folder("replace");
    const RemovedAtEnd cleanup{root};
    const fs::path dest = root / "extract";
    fs::create_directories(dest / "sub");
    put(dest / "old.txt", "an older, longer file");
    put(dest / "ro.txt", "read only");
    ASSERT_TRUE(::SetFileAttributesW(long_form(dest / "ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    put(dest / "sub" / "inner.txt", "inner");
    put(dest / "plain", "a file, not a folder");

    ConfinedWriter writer(dest);
    write_through(writer, {"old.txt"}, "new");
    EXPECT_EQ(get(dest / "old.txt"), "new");
    write_through(writer, {"ro.txt"}, "replaced");
    EXPECT_EQ(get(dest / "ro.txt"), "replaced");
    EXPECT_FALSE(attributes_of(dest / "ro.txt") & FILE_ATTRIBUTE_READONLY);

    // A folder stays with what it holds: the system's error for an
    // operation on a folder.
    EXPECT_TRUE(error_of([&] { writer.create_file({"sub"}); }).ends_with("(os error 336)"));
    EXPECT_EQ(get(dest / "sub" / "inner.txt"), "inner");
    // A file where a folder is needed stays too: "the directory name is invalid".
    EXPECT_TRUE(error_of([&] { writer.folder({"plain", "x"}, 2); }).ends_with("(os error 267)"));
    EXPECT_TRUE(error_of([&] { writer.create_file({"plain", "x"}); }).ends_with("(os error 267)"));
    EXPECT_EQ(get(dest / "plain"), "a file, not a folder");
}

TEST(WindowsConfinedWriter, NamesThatWindowsReadsAsSomethingElseAreRefused) {
    const std::vector<std::vector<std::string>> refused = {
        {"", ".", "..", "..."},                                        // no name, or Windows drops the dots
        {"a/b", "a\\b", "\\"},                                         // separators
        {"C:", "C:x", "c:\\x", "f.txt:evil", "f.txt::$DATA"},          // drives and streams
        {"CON", "con.txt", "Nul", "AUX.tar.gz", "PRN", "COM1"},        // device names, with any extension
        {"lpt9.log", "COM\xC2\xB9", "CONIN$", "conout$", "CON .txt"},  // ... COM with a superscript one
        {"x.", "x "},                                                  // Windows drops a trailing dot or space
        {"a*b", "a?b", "a<b", "a>b", "a|b", "a\"b"},                   // reserved characters
        {"a\x01z", "tab\there", std::string("a\0b", 3)},               // control characters
        {"\xFF\xFE", "a\xC3"},                                         // not UTF-8
    };
    const fs::path root = fresh_folder("names");
    const RemovedAtEnd cleanup{root};
    const fs::path dest = root / "extract";
    ConfinedWriter writer(dest);
    for (const std::vector<std::string>& group : refused)
        for (const std::string& name : group) {
            SCOPED_TRACE(name);
            const std::vector<Parts> forms = {{name}, {"ok", name}, {name, "ok"}};
            for (const Parts& parts : forms) {
                EXPECT_TRUE(error_of([&] { writer.create_file(parts); }).ends_with("(os error 87)"));
                EXPECT_TRUE(error_of([&] { writer.folder(parts, parts.size()); }).ends_with("(os error 87)"));
            }
        }
    // Nothing was made before a refusal.
    EXPECT_EQ(names_in(dest), std::set<std::string>{});
    // Only the parts a call opens count: a name beyond them is not its own.
    for (const std::vector<std::string>& group : refused)
        for (const std::string& name : group) writer.folder({"ok", name}, 1);
    EXPECT_EQ(names_in(dest), std::set<std::string>{"ok"});
    EXPECT_EQ(names_in(root), std::set<std::string>{"extract"});
}

class WindowsConfinedWriterLinks : public ::testing::TestWithParam<LinkKind> {};

TEST_P(WindowsConfinedWriterLinks, AFolderLinkIsNeitherEnteredNorWrittenThrough) {
    const fs::path root = fresh_folder("link");
    const RemovedAtEnd cleanup{root};
    const fs::path outside = root / "outside";
    const fs::path dest = root / "extract";
    fs::create_directories(outside);
    put(outside / "keep.txt", "outside");
    fs::create_directories(dest / "a");
    const Made made = make_folder_link(GetParam(), dest / "sub", outside);
    if (made == Made::Nothing || make_folder_link(GetParam(), dest / "a" / "deep", outside) != made) {
        GTEST_SKIP() << "this system made no " << kind_name(GetParam())
                     << " here (symbolic links need developer mode or administrator rights)";
    }
    ConfinedWriter writer(dest);
    const std::vector<Parts> through = {{"sub", "x"}, {"sub", "keep.txt"}, {"a", "deep", "x"}};
    for (const Parts& parts : through) {
        SCOPED_TRACE(parts.back());
        EXPECT_TRUE(error_of([&] { writer.create_file(parts); }).ends_with("(os error 681)"));
        EXPECT_TRUE(error_of([&] { writer.folder(parts, parts.size()); }).ends_with("(os error 681)"));
        EXPECT_TRUE(error_of([&] { writer.open_file(parts); }).ends_with("(os error 681)"));
    }
    EXPECT_EQ(names_in(outside), std::set<std::string>{"keep.txt"});
    EXPECT_EQ(get(outside / "keep.txt"), "outside");

    if (made == Made::Unix) {
        // wine removes no Unix link to a folder through a handle (it takes
        // the link for the folder, which is not empty): a file of the link's
        // name is refused, and the link stays as it is.
        EXPECT_NE(error_of([&] { write_through(writer, {"sub"}, "now a file"); }), "<no error>");
        EXPECT_TRUE(is_reparse_point(dest / "sub"));
    } else {
        // A file of the link's name replaces the link itself, not what it
        // points to.
        write_through(writer, {"sub"}, "now a file");
        EXPECT_TRUE(is_plain_file(dest / "sub"));
        EXPECT_EQ(get(dest / "sub"), "now a file");
    }
    EXPECT_TRUE(is_plain_folder(outside));
    EXPECT_EQ(names_in(outside), std::set<std::string>{"keep.txt"});
    EXPECT_EQ(get(outside / "keep.txt"), "outside");
}

INSTANTIATE_TEST_SUITE_P(Kinds, WindowsConfinedWriterLinks,
                         ::testing::Values(LinkKind::FolderSymlink, LinkKind::Junction),
                         [](const ::testing::TestParamInfo<LinkKind>& info) {
                             return info.param == LinkKind::FolderSymlink ? std::string("FolderSymlink")
                                                                          : std::string("Junction");
                         });

TEST(WindowsConfinedWriter, AFileLinkIsReplacedNotWrittenThrough) {
    const fs::path root = fresh_folder("filelink");
    const RemovedAtEnd cleanup{root};
    const fs::path dest = root / "extract";
    fs::create_directories(dest);
    put(root / "keep.txt", "outside");
    const Made made = make_file_link(dest / "f.txt", root / "keep.txt");
    if (made == Made::Nothing) {
        GTEST_SKIP() << "this system made no file symlink here (symbolic links need developer mode or "
                        "administrator rights)";
    }
    ConfinedWriter writer(dest);
    write_through(writer, {"f.txt"}, "new");
    EXPECT_TRUE(is_plain_file(dest / "f.txt"));  // (wine shows a Unix link to a file as a file)
    EXPECT_EQ(get(dest / "f.txt"), "new");
    EXPECT_EQ(get(root / "keep.txt"), "outside");
}

// Reading below the destination holds to the same rules: files only, no
// reparse point, no name Windows reads as something else, nothing created
// on the way.
TEST(WindowsConfinedWriter, ReadsOnlyFilesBelowTheDestination) {
    const fs::path root = fresh_folder("read");
    const RemovedAtEnd cleanup{root};
    const fs::path dest = root / "extract";
    put(root / "keep.txt", "outside");
    ConfinedWriter writer(dest);
    write_through(writer, {"P", "\xD0\xB6.txt"}, "mine");
    {
        files::Reader in = writer.open_file({"P", "\xD0\xB6.txt"});
        std::string text(16, '\0');
        text.resize(in.read(text.data(), text.size()));
        EXPECT_EQ(text, "mine");
    }
    for (const Parts& parts : std::vector<Parts>{{"P"}, {"P", "missing"}, {"new", "missing"}})
        EXPECT_NE(error_of([&] { writer.open_file(parts); }), "<no error>") << parts.back();
    EXPECT_TRUE(error_of([&] { writer.open_file({"P", "CON"}); }).ends_with("(os error 87)"));
    EXPECT_EQ(names_in(dest), std::set<std::string>{"P"});
    // A link to a file is refused on Windows (wine shows a Unix link to a
    // file as the file).
    if (make_file_link(dest / "P" / "link.txt", root / "keep.txt") == Made::Windows) {
        EXPECT_TRUE(error_of([&] { writer.open_file({"P", "link.txt"}); }).ends_with("(os error 681)"));
    }
}

TEST(WindowsConfinedWriter, FoldersInUseCannotBeMovedAway) {
    const fs::path root = fresh_folder("held");
    const RemovedAtEnd cleanup{root};
    const fs::path dest = root / "extract";
    {
        ConfinedWriter writer(dest);
        write_through(writer, {"a", "b", "f.txt"}, "x");
        // The destination and the folders in use stay where they are, so
        // what follows lands in them.
        EXPECT_FALSE(::MoveFileExW(long_form(dest / "a" / "b").c_str(), long_form(root / "moved").c_str(), 0));
        EXPECT_FALSE(::MoveFileExW(long_form(dest / "a").c_str(), long_form(root / "moved").c_str(), 0));
        EXPECT_FALSE(::MoveFileExW(long_form(dest).c_str(), long_form(root / "moved").c_str(), 0));
        write_through(writer, {"a", "b", "g.txt"}, "y");
    }
    EXPECT_EQ(get(dest / "a" / "b" / "g.txt"), "y");
    // Once the writer is gone, they can.
    EXPECT_TRUE(::MoveFileExW(long_form(dest).c_str(), long_form(root / "moved").c_str(), 0)) << ::GetLastError();
}

TEST(WindowsConfinedWriter, PathsBeyondTheOldLengthLimit) {
    const fs::path root = fresh_folder("long");
    const RemovedAtEnd cleanup{root};
    const std::string long_name(120, 'd');
    const fs::path dest = root / long_name / long_name / "extract";  // itself over 260 characters
    ASSERT_GT(dest.native().size(), 260u);
    ConfinedWriter writer(dest);
    const Parts parts = {std::string(200, 'a'), std::string(200, 'b'), std::string(200, 'c'), "file.txt"};
    write_through(writer, parts, "far down");
    fs::path file = dest;
    for (const std::string& part : parts) file /= part;
    ASSERT_GT(file.native().size(), 900u);
    EXPECT_EQ(get(file), "far down");
    write_through(writer, parts, "replaced");
    EXPECT_EQ(get(file), "replaced");
}

TEST(WindowsConfinedWriter, ADestinationThatIsAFileIsNoFolder) {
    const fs::path root = fresh_folder("destfile");
    const RemovedAtEnd cleanup{root};
    put(root / "extract", "a file");
    ConfinedWriter writer(root / "extract");
    EXPECT_NE(error_of([&] { writer.open_dest(); }), "<no error>");
    EXPECT_NE(error_of([&] { writer.create_file({"x"}); }), "<no error>");
    EXPECT_EQ(get(root / "extract"), "a file");
}

}  // namespace
}  // namespace qsp
