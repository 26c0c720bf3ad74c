/*
 * Checks the package unpacker from two sides: the name functions (zip_entry_parts,
 * tar_entry_parts, entry_name_text, is_macos_metadata) against tables of raw names, and
 * extract_zip and extract_tar_gz against archives built on disk, either through an archive writer
 * or byte for byte with raw_zip and raw_tar. Each extraction test runs in a fresh temporary tree
 * where a folder named outside holds one file that must never change, and most end by checking the
 * whole tree. Failures are compared as the list of messages chain_of returns for the call, the
 * unpacker's own context first and the system or reader error after it.
 */
#include "installer/unpack.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "installer/unpack_fixtures.hpp"
#include "base/error.hpp"
#include "platform/paths.hpp"
#include "support/errors.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {
namespace fs = std::filesystem;
using test::ArchiveItem;
using test::chain_of;
using test::tree_of;

// Turns a result of the part functions into one comparable string: no value becomes "<skip>", and
// the parts are joined with "/", so an empty list (as "a/.." gives) becomes "" and stays distinct
// from a skipped name.
std::string parts_text(const std::optional<std::vector<std::string>>& parts) {
    if (!parts) return "<skip>";
    std::string out;
    for (const auto& p : *parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// Zip names: both "/" and "\" split parts, "." and empty parts vanish, and ".." removes the part
// before it. A name is skipped whole when a ".." would climb above the top, or when it is rooted,
// carries a drive or a stream name, or holds a NUL byte. For example "a/../../evil.txt" drops "a",
// then has nothing left to climb over, so it is skipped.
TEST(EntryNames, ZipNamesAreConfinedOnBothSeparators) {
    const std::pair<std::string, std::string> cases[] = {
        {"P.ofx.bundle/Contents/x.dll", "P.ofx.bundle/Contents/x.dll"},
        {"a/../b.txt", "b.txt"},
        {"a\\..\\b.txt", "b.txt"},
        {"./a//b/./c", "a/b/c"},
        {"a/b/", "a/b"},
        {"a/..", ""},
        {"../evil.txt", "<skip>"},
        {"..\\evil.txt", "<skip>"},
        {"a/../../evil.txt", "<skip>"},
        {"a\\..\\..\\evil.txt", "<skip>"},
        {"/etc/x", "<skip>"},
        {"\\x", "<skip>"},
        {"C:x", "<skip>"},
        {"C:\\Windows\\x", "<skip>"},
        {"c:/x", "<skip>"},
        {"a/b:stream", "<skip>"},
        {std::string("a\0b", 3), "<skip>"},
    };
    // Streaming the raw name names the failing case.
    for (const auto& [name, want] : cases) EXPECT_EQ(parts_text(zip_entry_parts(name)), want) << name;
}

// Tar names differ from zip: a leading root ("/" or "\") is dropped instead of skipping the name,
// but any ".." part skips it, even one that would stay inside, as "a/../b" shows. A name with no
// parts left, "/" or "./", is skipped too.
TEST(EntryNames, TarNamesDropRootsAndSkipClimbs) {
    const std::pair<std::string, std::string> cases[] = {
        {"P.ofx.bundle/x", "P.ofx.bundle/x"},
        {"/abs/x", "abs/x"},
        {"\\abs\\x", "abs/x"},
        {"./a/./b", "a/b"},
        {"a/../b", "<skip>"},
        {"../x", "<skip>"},
        {"a\\..\\x", "<skip>"},
        {"C:x", "<skip>"},
        {"C:\\x", "<skip>"},
        {"/", "<skip>"},
        {"./", "<skip>"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(parts_text(tar_entry_parts(name)), want) << name;
}

// entry_name_text keeps a name that is valid UTF-8 and otherwise reads every byte through code
// page 437, so one stray byte changes how the whole name is read: in the last case the ASCII "a"
// stays and the lone lead byte becomes a box-drawing character.
TEST(EntryNames, NamesThatAreNotUtf8AreReadAsCodePage437) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain.txt", "plain.txt"},
        {"Zo\xC3\xAB's file.txt", "Zo\xC3\xAB's file.txt"},            // UTF-8 stays
        {"Zo\x89's file.txt", "Zo\xC3\xAB's file.txt"},                // 0x89 is e with diaeresis
        {"\x80\x9E\xE1\xFF", "\xC3\x87\xE2\x82\xA7\xC3\x9F\xC2\xA0"},  // C cedilla, peseta, sharp s, NBSP
        {"\xC9\xCD\xBB", "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97"},      // box drawing, not a UTF-8 sequence
        {"a\xC3", "a\xE2\x94\x9C"},                                    // a cut UTF-8 sequence
    };
    for (const auto& [raw, want] : cases) EXPECT_EQ(entry_name_text(raw), want) << raw;
}

// A name is metadata when any part, first or deeper, is exactly "__MACOSX", or a part begins with
// "._"; lower-case "__macosx" and a "._" inside a part do not count.
TEST(EntryNames, MacMetadataFilterIsCaseSensitive) {
    EXPECT_TRUE(is_macos_metadata({"__MACOSX", "x"}));
    EXPECT_TRUE(is_macos_metadata({"P.ofx.bundle", "Contents", "__MACOSX", "x"}));
    EXPECT_TRUE(is_macos_metadata({"P", "._Name"}));
    EXPECT_FALSE(is_macos_metadata({"__macosx", "y"}));
    EXPECT_FALSE(is_macos_metadata({"a._b"}));
}

// Makes `link` a link to the folder `target`; false where the system makes
// none (Windows' C++ library makes no links).
bool make_folder_link(const fs::path& target, const fs::path& link) {
    // The error_code form reports a refusal instead of throwing, so the caller can skip its test.
    std::error_code ec;
    fs::create_directory_symlink(target, link, ec);
    return !ec && fs::is_symlink(link);
}

// Each test gets root/outside holding keep.txt, the thing that must stay untouched, and root/stage
// holding the archive and the destination. SetUp creates stage but not extract, so tests can check
// whether the unpacker made the destination at all.
class UnpackTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = test::make_temp_dir("unpack");
        outside = root / "outside";
        fs::create_directories(outside);
        test::write_file(outside / "keep.txt", "outside");
        dest = root / "stage" / "extract";
        archive = root / "stage" / "package.archive";
        fs::create_directories(archive.parent_path());
    }
    // Nothing appeared or changed outside the staging folder.
    void expect_outside_untouched() {
        // outside must still hold only keep.txt, with its original text.
        EXPECT_EQ(tree_of(outside), (std::set<std::string>{"keep.txt"}));
        EXPECT_EQ(test::read_file(outside / "keep.txt"), "outside");
        // The whole root may contain nothing beyond outside and stage, so a write that escapes to
        // root itself shows up; anything under stage is accepted as found, since the archive and
        // destination live there.
        std::set<std::string> want = {"outside/", "outside/keep.txt", "stage/"};
        for (const auto& p : tree_of(root / "stage")) want.insert("stage/" + p);
        EXPECT_EQ(tree_of(root), want);
    }
    fs::path root, outside, dest, archive;
};

TEST_F(UnpackTest, HostileZipWritesOnlyConfinedEntries) {
    // The system's absolute form (with its drive on Windows), and one from
    // the root.
    const std::string abs_target = path_display(outside / "abs.txt");
    // relative_path drops the root name and root directory, so on Windows the drive goes too;
    // adding "/" gives a rooted name with no drive on every system.
    const std::string rooted = "/" + (outside / "abs.txt").relative_path().generic_string();
    // Entries cover each way out: climbing with either separator, absolute and rooted names, drive
    // names, plus the macOS metadata filter and a link to a system file.
    test::write_zip(archive, {
                                 ArchiveItem::folder("P.ofx.bundle/"),
                                 ArchiveItem::file("P.ofx.bundle/Contents/x.txt", "payload"),
                                 ArchiveItem::file("../evil1.txt", "x"),
                                 ArchiveItem::file("..\\evil2.txt", "x"),
                                 ArchiveItem::file("a/../../outside/evil3.txt", "x"),
                                 ArchiveItem::file("a\\..\\..\\outside\\evil4.txt", "x"),
                                 ArchiveItem::file(abs_target, "x"),
                                 ArchiveItem::file(rooted, "x"),
                                 ArchiveItem::file("\\" + rooted.substr(1), "x"),
                                 ArchiveItem::file("C:evil5.txt", "x"),
                                 ArchiveItem::file("C:\\evil6.txt", "x"),
                                 ArchiveItem::file("ok/../b.txt", "bee"),
                                 ArchiveItem::file("__MACOSX/P.ofx.bundle/._x.txt", "mac"),
                                 ArchiveItem::file("P.ofx.bundle/._Name", "mac"),
                                 ArchiveItem::file("P.ofx.bundle/Contents/__MACOSX/x", "mac"),
                                 ArchiveItem::file("__macosx/y", "kept"),
                                 ArchiveItem::symlink("P.ofx.bundle/link", "/etc/passwd"),
                             });
    // No error is expected: hostile entries are skipped one by one and the rest written.
    extract_zip(archive, dest);
    // "ok/../b.txt" lands as b.txt, no folder "a" or "ok" appears for skipped or collapsed names,
    // and lower-case "__macosx" stays because the filter is case sensitive.
    EXPECT_EQ(tree_of(dest), (std::set<std::string>{
                                 "P.ofx.bundle/",
                                 "P.ofx.bundle/Contents/",
                                 "P.ofx.bundle/Contents/x.txt",
                                 "P.ofx.bundle/link",
                                 "b.txt",
                                 "__macosx/",
                                 "__macosx/y",
                             }));
    EXPECT_EQ(test::read_file(dest / "P.ofx.bundle/Contents/x.txt"), "payload");
    EXPECT_EQ(test::read_file(dest / "b.txt"), "bee");
    // A link entry becomes a plain file holding the link's text.
    EXPECT_FALSE(fs::is_symlink(dest / "P.ofx.bundle/link"));
    EXPECT_EQ(test::read_file(dest / "P.ofx.bundle/link"), "/etc/passwd");
    expect_outside_untouched();
}

// Names stored byte for byte (no archive writer rewrites their
// separators): "\" separates parts on every system, and drive and stream
// names are skipped.
TEST_F(UnpackTest, BackslashesSeparateZipNamesOnEverySystem) {
    // Each pair is a name and its data, written into the zip as they stand. The name with two
    // leading backslashes is rooted and skipped, and "Contents\..\y.txt" collapses to y.txt inside
    // the bundle.
    test::write_file(archive, test::raw_zip({{"P.ofx.bundle\\", ""},
                                             {"P.ofx.bundle\\Contents\\x.txt", "payload"},
                                             {"P.ofx.bundle\\Contents\\..\\y.txt", "why"},
                                             {"P.ofx.bundle\\..\\..\\evil.txt", "x"},
                                             {"C:\\evil.txt", "x"},
                                             {"C:evil.txt", "x"},
                                             {"\\\\server\\share\\evil.txt", "x"},
                                             {"P.ofx.bundle\\y.txt:stream", "x"}}));
    extract_zip(archive, dest);
    EXPECT_EQ(tree_of(dest), (std::set<std::string>{"P.ofx.bundle/", "P.ofx.bundle/Contents/",
                                                    "P.ofx.bundle/Contents/x.txt", "P.ofx.bundle/y.txt"}));
    EXPECT_EQ(test::read_file(dest / "P.ofx.bundle" / "Contents" / "x.txt"), "payload");
    EXPECT_EQ(test::read_file(dest / "P.ofx.bundle" / "y.txt"), "why");
    expect_outside_untouched();
}

// Windows reads some plain names as devices or other files (CON, NUL.txt,
// a name ending in a dot): there such an entry fails the unpacking with the
// system's "invalid argument" error; elsewhere it is an ordinary file.
TEST_F(UnpackTest, NamesWindowsWouldReadAsAnotherFile) {
    // A backslash preferred separator marks Windows.
    const bool windows = fs::path::preferred_separator == '\\';
    // name is a std::string copy so it can be appended to paths and printed by SCOPED_TRACE.
    for (const std::string name : {"CON", "nul.txt", "x."}) {
        SCOPED_TRACE(name);
        // Each name starts from an empty destination, so the tree check sees only that round's
        // entries.
        fs::remove_all(dest);
        test::write_zip(
            archive, {ArchiveItem::file("P.ofx.bundle/ok.txt", "ok"), ArchiveItem::file("P.ofx.bundle/" + name, "x")});
        auto chain = chain_of([&] { extract_zip(archive, dest); });
        if (windows) {
            // On Windows the first message gives the path and the second the system error; ok.txt,
            // written first, stays, so entries before a failing one are not undone.
            ASSERT_EQ(chain.size(), 2u);
            EXPECT_EQ(chain[0], "Failed to write " + path_display(dest / "P.ofx.bundle" / name));
            EXPECT_NE(chain[1].find("(os error 87)"), std::string::npos) << chain[1];
            EXPECT_EQ(tree_of(dest), (std::set<std::string>{"P.ofx.bundle/", "P.ofx.bundle/ok.txt"}));
        } else {
            EXPECT_TRUE(chain.empty());
            EXPECT_EQ(test::read_file(dest / "P.ofx.bundle" / name), "x");
        }
        expect_outside_untouched();
    }
}

// Both entries are skipped, one for climbing and one as metadata; the destination is created only
// when something is written.
TEST_F(UnpackTest, ZipOfOnlySkippedEntriesLeavesNoDestination) {
    test::write_zip(archive, {ArchiveItem::file("../x", "1"), ArchiveItem::file("__MACOSX/y", "2")});
    extract_zip(archive, dest);
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(UnpackTest, ZipThroughALinkInTheDestinationIsRefused) {
    // A link placed in the destination (by anyone) is never followed.
    fs::create_directories(dest);
    // Skipped where the system makes no folder link.
    if (!make_folder_link(outside, dest / "sub")) GTEST_SKIP() << "this system makes no folder links here";
    test::write_zip(archive, {ArchiveItem::file("sub/evil.txt", "x")});
    auto chain = chain_of([&] { extract_zip(archive, dest); });
    // The link is not followed, so the unpacking fails, and the last message carries the system
    // error.
    ASSERT_FALSE(chain.empty());
    EXPECT_NE(chain.back().find("os error"), std::string::npos);
    expect_outside_untouched();
}

TEST_F(UnpackTest, ZipFileOverAFolderFailsWithWriteContext) {
    // The folder entry makes dest/a first, so the file entry named "a" cannot be written over it;
    // the chain is the write context and the system error.
    test::write_zip(archive, {ArchiveItem::folder("a/"), ArchiveItem::file("a", "x")});
    auto chain = chain_of([&] { extract_zip(archive, dest); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Failed to write " + path_display(dest / "a"));
}

TEST_F(UnpackTest, ZipReplacesAnExistingFile) {
    // write_file creates dest here, so extraction meets an existing destination holding a longer
    // file.
    test::write_file(dest / "f.txt", "old old old");
    test::write_zip(archive, {ArchiveItem::file("f.txt", "new")});
    extract_zip(archive, dest);
    // Only the new text remains, so none of the old file's longer tail is left past the new data.
    EXPECT_EQ(test::read_file(dest / "f.txt"), "new");
}

TEST_F(UnpackTest, NotAZipArchive) {
    const std::pair<const char*, std::string> inputs[] = {
        {"random bytes", std::string(4096, 'Q')},
        {"empty file", ""},
    };
    // Both inputs fail the same way: the fixed message first, then exactly one more.
    for (const auto& [label, bytes] : inputs) {
        test::write_file(archive, bytes);
        auto chain = chain_of([&] { extract_zip(archive, dest); });
        ASSERT_EQ(chain.size(), 2u) << label;
        EXPECT_EQ(chain[0], "The downloaded package is not a valid zip archive") << label;
    }
    // A tar.gz handed to the zip reader is not a zip either.
    test::write_tar_gz(archive, {ArchiveItem::file("x", "y")});
    auto chain = chain_of([&] { extract_zip(archive, dest); });
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain[0], "The downloaded package is not a valid zip archive");
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(UnpackTest, MissingZipIsTheSystemErrorAlone) {
    // With no archive at all, the chain holds only the system's not-found error, with no message
    // of the unpacker around it.
    auto chain = chain_of([&] { extract_zip(root / "nope.zip", dest); });
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_NE(chain[0].find("(os error 2)"), std::string::npos);
}

TEST_F(UnpackTest, DamagedZipEntryFailsWithTheReaderErrorAlone) {
    // Letters cycling by position give data with no long run, so its first 64 bytes are found once
    // in the stored archive.
    std::string content(20000, 'z');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7) % 26);
    // Stored without compression, the entry's bytes appear in the archive as written, so the
    // search below finds them.
    test::write_zip(archive, {ArchiveItem::file("good.txt", "fine"), ArchiveItem::file("bad.txt", content)},
                    "zip:compression=store");
    std::string bytes = test::read_file(archive);
    auto at = bytes.find(content.substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    // at + 100 lies inside the 20000 bytes of bad.txt's data, so only its contents change, not a
    // header.
    bytes[at + 100] ^= 0x55;  // the CRC-32 no longer matches
    test::write_file(archive, bytes);
    auto chain = chain_of([&] { extract_zip(archive, dest); });
    // The reader's own error is the single message, not the "not a valid zip" text, and good.txt,
    // which comes first, is already written.
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_NE(chain[0], "The downloaded package is not a valid zip archive");
    EXPECT_EQ(test::read_file(dest / "good.txt"), "fine");
}

TEST_F(UnpackTest, EncryptedZipEntryCannotBeRead) {
    // Where the libarchive build cannot write encrypted zips, the writer throws and the test is
    // skipped.
    try {
        test::write_zip(archive, {ArchiveItem::file("secret.txt", "hidden")}, "zip:encryption=zipcrypt", "pw");
    } catch (const std::exception& e) {
        GTEST_SKIP() << "this libarchive cannot write encrypted zip files: " << e.what();
    }
    auto chain = chain_of([&] { extract_zip(archive, dest); });
    // One message that is not the "not a valid zip" text: the archive itself is read, but the
    // entry cannot be.
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_NE(chain[0], "The downloaded package is not a valid zip archive");
}

TEST_F(UnpackTest, HostileTarGzNeverCreatesLinksOrSpecialFiles) {
    // From the root, without a drive: the root is dropped on every system.
    const std::string abs_target = "/" + (outside / "abs.txt").relative_path().generic_string();
    test::write_tar_gz(archive, {
                                    ArchiveItem::folder("P.ofx.bundle"),
                                    ArchiveItem::file("P.ofx.bundle/Contents/x.txt", "payload"),
                                    ArchiveItem::file("../evil1.txt", "x"),
                                    ArchiveItem::file("a/../../evil2.txt", "x"),
                                    ArchiveItem::file("..\\evil3.txt", "x"),
                                    ArchiveItem::file("C:evil4.txt", "x"),
                                    ArchiveItem::file(abs_target, "lands inside"),
                                    ArchiveItem::symlink("P.ofx.bundle/up", outside.generic_string()),
                                    ArchiveItem::symlink("rel", "../../outside"),
                                    ArchiveItem::hardlink("hard", abs_target),
                                    ArchiveItem::fifo("pipe"),
                                    ArchiveItem::file("__MACOSX/._kept", "tar has no filter"),
                                });
    // No error expected: climbing and drive names are skipped, links become files, and the fifo is
    // not written, as its absence from want shows.
    extract_tar_gz(archive, dest);
    // Where the rooted entry lands: its name with the leading "/" removed, below dest.
    std::string abs_rel = fs::path(abs_target).relative_path().generic_string();
    std::set<std::string> want = {"P.ofx.bundle/",
                                  "P.ofx.bundle/Contents/",
                                  "P.ofx.bundle/Contents/x.txt",
                                  "P.ofx.bundle/up",
                                  "rel",
                                  "hard",
                                  "__MACOSX/",
                                  "__MACOSX/._kept",
                                  abs_rel};
    // Each folder above abs_rel is created on the way and appears in the tree; parent_path walks
    // up until empty, so for a name a/b/c.txt the loop adds "a/b/" and "a/".
    for (fs::path p = fs::path(abs_rel).parent_path(); !p.empty(); p = p.parent_path())
        want.insert(p.generic_string() + "/");
    EXPECT_EQ(tree_of(dest), want);
    EXPECT_EQ(test::read_file(dest / abs_rel), "lands inside");
    // Links come out as files: a symbolic link holding its text, a hard
    // link (its target's root dropped, as for names) a copy of its target.
    EXPECT_EQ(test::read_file(dest / "P.ofx.bundle" / "up"), outside.generic_string());
    EXPECT_EQ(test::read_file(dest / "rel"), "../../outside");
    EXPECT_EQ(test::read_file(dest / "hard"), "lands inside");
    // symlink_status looks at each entry itself rather than at what a link points to, so a link
    // left here would fail the check.
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
        auto type = fs::symlink_status(entry.path()).type();
        EXPECT_TRUE(type == fs::file_type::regular || type == fs::file_type::directory) << entry.path();
    }
    expect_outside_untouched();
}

TEST_F(UnpackTest, TarGzKeepsTimesAndReadOnlyMode) {
    // ro.txt carries mode 0444 and a set modification time, both to be read back after extraction.
    ArchiveItem ro = ArchiveItem::file("ro.txt", "read only", 0444);
    ro.mtime = 1500000000;
    test::write_tar_gz(archive, {ro, ArchiveItem::file("rw.txt", "rw", 0755)});
    // rw.txt exists before extraction with longer text, so the read below checks it is replaced.
    test::write_file(dest / "rw.txt", "an older, longer file");
    extract_tar_gz(archive, dest);
    const auto mtime_seconds = [](const fs::path& p) {
        // file_clock::to_sys turns the file's time into system_clock time, so it compares with the
        // seconds stored in the archive.
        const auto since_epoch = std::chrono::file_clock::to_sys(fs::last_write_time(p)).time_since_epoch();
        return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    };
    // Keeps only the requested permission bits of a path.
    const auto bits = [](const fs::path& p, fs::perms which) { return fs::status(p).permissions() & which; };
    const fs::perms write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    const fs::perms exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    EXPECT_EQ(mtime_seconds(dest / "ro.txt"), 1500000000);
    EXPECT_EQ(bits(dest / "ro.txt", write), fs::perms::none);
    // rw.txt stays writable by its owner, while its 0755 exec bits are not carried over.
    EXPECT_NE(bits(dest / "rw.txt", fs::perms::owner_write), fs::perms::none);
    EXPECT_EQ(bits(dest / "rw.txt", exec), fs::perms::none) << "modes are not restored";
    EXPECT_EQ(test::read_file(dest / "rw.txt"), "rw");
}

TEST_F(UnpackTest, TarGzThroughALinkInTheDestinationIsRefused) {
    fs::create_directories(dest);
    if (!make_folder_link(outside, dest / "sub")) GTEST_SKIP() << "this system makes no folder links here";
    test::write_tar_gz(archive, {ArchiveItem::file("sub/evil.txt", "x")});
    auto chain = chain_of([&] { extract_tar_gz(archive, dest); });
    // Unlike zip, the tar refusal comes wrapped: the fixed extraction message first, then one
    // more.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Failed to extract the downloaded package");
    expect_outside_untouched();
}

TEST_F(UnpackTest, BrokenTarGzPackages) {
    std::string payload(200000, 'p');
    // Each byte comes from the position times a large constant, shifted, so the payload changes
    // all along rather than repeating one letter, and the gzip stream stays long enough for the
    // cut at half to fall inside big.bin.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
    struct Case {
        const char* label;
        std::function<void()> make;
    };
    // Each case writes a different wrong archive over the same path.
    const Case cases[] = {
        {"plain tar named tar.gz",
         [&] { test::write_archive(archive, {ArchiveItem::file("x.txt", "x")}, test::ArchiveKind::PlainTar); }},
        {"gzip data that is not a tar",
         [&] {
             test::write_archive(archive, {ArchiveItem::file("x", std::string(2000, 'n'))},
                                 test::ArchiveKind::GzipOnly);
         }},
        {"a zip named tar.gz", [&] { test::write_zip(archive, {ArchiveItem::file("x.txt", "x")}); }},
        {"random bytes", [&] { test::write_file(archive, std::string(3000, '\x7f')); }},
        {"truncated",
         [&] {
             test::write_tar_gz(archive, {ArchiveItem::file("big.bin", payload)});
             std::string bytes = test::read_file(archive);
             test::write_file(archive, bytes.substr(0, bytes.size() / 2));
         }},
    };
    for (const Case& c : cases) {
        fs::remove_all(dest);
        c.make();
        auto chain = chain_of([&] { extract_tar_gz(archive, dest); });
        // Each wrong input must give at least one message, and x.txt, which the first and third
        // cases hold, must not be written.
        EXPECT_FALSE(chain.empty()) << c.label;
        EXPECT_FALSE(fs::exists(dest / "x.txt")) << c.label;
        expect_outside_untouched();
    }
}

// The bundle of the examples: a folder and a file whose names are not ASCII.
const std::string ZOE_BUNDLE = "Zo\xC3\xAB's Plug In.ofx.bundle";
// The file sits two folders below the bundle with no entries for Contents or Resources, so those
// folders come only from the file's path.
const std::string ZOE_FILE = ZOE_BUNDLE + "/Contents/Resources/Zo\xC3\xAB's file.txt";

// Rewrites every two-byte UTF-8 "ë" into the single code page 437 byte 0x89, as listed in the name
// table above; these names hold no other non-ASCII letter, so the result is the whole name in code
// page 437. Each find restarts from the start, and a replaced byte cannot form the pair again, so
// the loop ends.
std::string cp437_of(std::string utf8) {
    for (std::size_t at; (at = utf8.find("\xC3\xAB")) != std::string::npos;) utf8.replace(at, 2, "\x89");
    return utf8;
}

// Names are read the same in every locale: zip names with and without the
// UTF-8 flag, in UTF-8 or in code page 437, and tar names in pax records or
// as plain header bytes.
TEST_F(UnpackTest, NonAsciiNamesAreReadInTheCLocale) {
    // c_locale lives for the whole test, so every case runs under the C locale.
    const test::CLocale c_locale;
    struct Case {
        const char* label;
        std::function<void()> make;
        bool zip;
    };
    const Case cases[] = {
        {"zip, UTF-8 flag",
         [&] {
             // The third field of a raw zip entry sets the UTF-8 flag.
             test::write_file(archive, test::raw_zip({{ZOE_BUNDLE + "/", "", true}, {ZOE_FILE, "hello", true}}));
         },
         true},
        {"zip, UTF-8 without the flag",
         [&] {
             test::write_file(archive, test::raw_zip({{ZOE_BUNDLE + "/", "", false}, {ZOE_FILE, "hello", false}}));
         },
         true},
        {"zip, code page 437",
         [&] {
             test::write_file(archive,
                              test::raw_zip({{cp437_of(ZOE_BUNDLE) + "/", ""}, {cp437_of(ZOE_FILE), "hello"}}));
         },
         true},
        {"tar.gz, pax records",
         [&] {
             // Raw tar fields are header name, data, type flag ('5' folder, '0' file) and a pax
             // path; the header names here are ASCII placeholders, and the expected tree shows the
             // pax path wins.
             test::write_gzip(archive, test::raw_tar({{"Zo_s Plug In.ofx.bundle", "", '5', ZOE_BUNDLE},
                                                      {"Zo_s file.txt", "hello", '0', ZOE_FILE}}));
         },
         false},
        {"tar.gz, UTF-8 header names",
         [&] {
             test::write_gzip(archive, test::raw_tar({{ZOE_BUNDLE, "", '5'}, {ZOE_FILE, "hello"}}));
         },
         false},
        {"tar.gz, code page 437 header names",
         [&] {
             test::write_gzip(archive, test::raw_tar({{cp437_of(ZOE_BUNDLE), "", '5'}, {cp437_of(ZOE_FILE), "hello"}}));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dest);
        c.make();
        if (c.zip)
            extract_zip(archive, dest);
        else
            extract_tar_gz(archive, dest);
        // All six cases must produce the same four paths.
        EXPECT_EQ(tree_of(dest), (std::set<std::string>{ZOE_BUNDLE + "/", ZOE_BUNDLE + "/Contents/",
                                                        ZOE_BUNDLE + "/Contents/Resources/", ZOE_FILE}));
        // path_from_utf8 builds the platform path from the UTF-8 name, so the file is opened by
        // its real name on every system.
        EXPECT_EQ(test::read_file(dest / path_from_utf8(ZOE_FILE)), "hello");
        expect_outside_untouched();
    }
}

// Names beyond Latin-1 and names in either Unicode normal form, as they
// stand in the archive: a Cyrillic bundle folder, CJK and emoji file names,
// and "Zoë" composed (NFC) and decomposed (e + U+0308, NFD). The two forms
// of one name are two files, and a decomposed folder stays decomposed.
const std::string KONTRAST_BUNDLE = "\xD0\x9A\xD0\xBE\xD0\xBD\xD1\x82\xD1\x80\xD0\xB0\xD1\x81\xD1\x82.ofx.bundle";
const std::string ZOE_NFC = "Zo\xC3\xAB";
const std::string ZOE_NFD = "Zoe\xCC\x88";

TEST_F(UnpackTest, NamesAreWrittenByteForByte) {
    const test::CLocale c_locale;
    // The composed and decomposed forms differ in bytes, and the tree must hold both files side by
    // side.
    const std::string contents = KONTRAST_BUNDLE + "/Contents";
    const std::vector<std::string> files = {
        contents + "/\xD0\xB6.txt",              // zhe
        contents + "/\xE6\xBC\xA2.txt",          // a CJK ideograph
        contents + "/\xF0\x9F\x98\x80.txt",      // an emoji beyond the basic plane
        contents + "/" + ZOE_NFC + ".txt",       // composed
        contents + "/" + ZOE_NFD + ".txt",       // decomposed: another file
        ZOE_NFD + ".ofx.bundle/Contents/x.txt",  // a decomposed folder
    };
    // The decomposed bundle and its Contents have no entries of their own; they come only from
    // files[5]'s path.
    const std::set<std::string> want = {KONTRAST_BUNDLE + "/",
                                        contents + "/",
                                        ZOE_NFD + ".ofx.bundle/",
                                        ZOE_NFD + ".ofx.bundle/Contents/",
                                        files[0],
                                        files[1],
                                        files[2],
                                        files[3],
                                        files[4],
                                        files[5]};
    std::vector<test::RawZipEntry> zip_entries = {{KONTRAST_BUNDLE + "/", "", true}};
    // Tar entries carry placeholder header names "bundle" and "file", while the pax path holds the
    // real name.
    std::vector<test::RawTarEntry> tar_entries = {{"bundle", "", '5', KONTRAST_BUNDLE}};
    for (const std::string& name : files) {
        zip_entries.push_back({name, "content of " + name, true});
        tar_entries.push_back({"file", "content of " + name, '0', name});
    }
    // One pass per format, each from an empty destination.
    for (const bool zip : {true, false}) {
        SCOPED_TRACE(zip ? "zip, UTF-8 flag" : "tar.gz, pax records");
        fs::remove_all(dest);
        if (zip) {
            test::write_file(archive, test::raw_zip(zip_entries));
            extract_zip(archive, dest);
        } else {
            test::write_gzip(archive, test::raw_tar(tar_entries));
            extract_tar_gz(archive, dest);
        }
        EXPECT_EQ(tree_of(dest), want);
        for (const std::string& name : files) {
            const fs::path written = dest / path_from_utf8(name);
            ASSERT_TRUE(fs::exists(written)) << name;
            EXPECT_EQ(test::read_file(written), "content of " + name) << name;
        }
        expect_outside_untouched();
    }
}

// A name that still cannot be read stops the unpacking: no entry is left out
// while the install goes on.
TEST_F(UnpackTest, ANameThatCannotBeReadFailsTheUnpacking) {
    const test::CLocale c_locale;
    // The UTF-8 flag is set on a name that is not valid UTF-8, so there is no code page 437
    // reading for it; the whole unpacking fails with this single message.
    test::write_file(
        archive, test::raw_zip({{"P.ofx.bundle/ok.txt", "ok", true}, {"P.ofx.bundle/bad\xFF\xFE.txt", "lost?", true}}));
    EXPECT_EQ(chain_of([&] { extract_zip(archive, dest); }),
              std::vector<std::string>{"An entry name in the package cannot be read"});

    fs::remove_all(dest);
    // The entry's header name is readable but its pax path is not UTF-8; the pax path is the name
    // used, so the unpacking fails and the readable header name is not written instead.
    test::write_gzip(archive,
                     test::raw_tar({{"P.ofx.bundle/ok.txt", "ok"},
                                    {"P.ofx.bundle/fallback.txt", "lost?", '0', "P.ofx.bundle/bad\xFF\xFE.txt"}}));
    EXPECT_EQ(chain_of([&] { extract_tar_gz(archive, dest); }),
              std::vector<std::string>{"An entry name in the package cannot be read"});
    EXPECT_FALSE(fs::exists(dest / "P.ofx.bundle/fallback.txt"));
}

// A link's target that is not UTF-8 is read like a name: a hard link finds
// its target by it, and a symbolic link's file holds its bytes as they are.
TEST_F(UnpackTest, TarLinksWithTargetsThatAreNotUtf8) {
    const test::CLocale c_locale;
    // Fields are header name, data, type ('1' hard, '2' symbolic), pax path and header link
    // target. The file's name is not UTF-8, so it is read as code page 437 and written with "ë";
    // the hard link's target, read the same way, finds it, while the symbolic link's file keeps
    // the raw target bytes.
    test::write_gzip(archive, test::raw_tar({{"P.ofx.bundle/Zo\x89.txt", "cp437"},
                                             {"P.ofx.bundle/hard", "", '1', std::nullopt, "P.ofx.bundle/Zo\x89.txt"},
                                             {"P.ofx.bundle/soft", "", '2', std::nullopt, "Zo\x89.txt"}}));
    extract_tar_gz(archive, dest);
    EXPECT_EQ(tree_of(dest), (std::set<std::string>{"P.ofx.bundle/", "P.ofx.bundle/Zo\xC3\xAB.txt", "P.ofx.bundle/hard",
                                                    "P.ofx.bundle/soft"}));
    EXPECT_EQ(test::read_file(dest / "P.ofx.bundle" / "hard"), "cp437");
    EXPECT_EQ(test::read_file(dest / "P.ofx.bundle" / "soft"), "Zo\x89.txt");
}

// No link is ever made, and no link entry is left out: a hard link becomes
// a copy of the file it names (unpacked before it), a symbolic link a file
// holding the link's text, as zip link entries are written.
TEST_F(UnpackTest, TarLinksBecomeFiles) {
    const test::CLocale c_locale;
    const std::string win64 = "P.ofx.bundle/Contents/Win64/";
    const std::string plugin = KONTRAST_BUNDLE + "/\xD0\x9F\xD0\xBB\xD0\xB0\xD0\xB3\xD0\xB8\xD0\xBD.ofx";
    const std::string copy = KONTRAST_BUNDLE + "/\xD0\x9A\xD0\xBE\xD0\xBF\xD0\xB8\xD1\x8F.ofx";
    // Covers a plain hard link, one with a rooted target, one naming itself, symbolic links to a
    // sibling and to a system file, a hard link with data of its own, and pax records holding real
    // names and targets; a sixth field is a pax link target.
    test::write_gzip(archive, test::raw_tar({
                                  {win64 + "Plug.ofx", "binary"},
                                  {win64 + "Copy.ofx", "", '1', std::nullopt, win64 + "Plug.ofx"},
                                  {win64 + "Rooted.ofx", "", '1', std::nullopt, "/" + win64 + "Plug.ofx"},
                                  {win64 + "Plug.ofx", "", '1', std::nullopt, win64 + "Plug.ofx"},  // itself
                                  {"P.ofx.bundle/Contents/Current", "", '2', std::nullopt, "Win64"},
                                  {"P.ofx.bundle/Contents/passwd", "", '2', std::nullopt, "/etc/passwd"},
                                  // A hard link with data of its own (pax allows it) holds that data.
                                  {"x", "own data", '1', "P.ofx.bundle/with-data", win64 + "Plug.ofx"},
                                  // Names and targets in pax records, byte for byte.
                                  {"x", "plugin", '0', plugin},
                                  {"x", "", '1', copy, "x", plugin},
                                  {"x", "", '2', KONTRAST_BUNDLE + "/" + ZOE_NFD, "x", "\xE6\xBC\xA2/" + ZOE_NFD},
                              }));
    extract_tar_gz(archive, dest);
    // No "x" appears: every entry headed "x" takes its name from its pax path.
    EXPECT_EQ(tree_of(dest), (std::set<std::string>{
                                 "P.ofx.bundle/",
                                 "P.ofx.bundle/Contents/",
                                 "P.ofx.bundle/Contents/Current",
                                 "P.ofx.bundle/Contents/passwd",
                                 "P.ofx.bundle/Contents/Win64/",
                                 win64 + "Copy.ofx",
                                 win64 + "Plug.ofx",
                                 win64 + "Rooted.ofx",
                                 "P.ofx.bundle/with-data",
                                 KONTRAST_BUNDLE + "/",
                                 plugin,
                                 copy,
                                 KONTRAST_BUNDLE + "/" + ZOE_NFD,
                             }));
    // Plug.ofx still holds "binary" after the link that names itself, Rooted.ofx copies it with
    // its target's root dropped, and with-data holds its own data rather than a copy.
    const std::pair<std::string, std::string> contents[] = {
        {win64 + "Plug.ofx", "binary"},
        {win64 + "Copy.ofx", "binary"},
        {win64 + "Rooted.ofx", "binary"},
        {"P.ofx.bundle/Contents/Current", "Win64"},
        {"P.ofx.bundle/Contents/passwd", "/etc/passwd"},
        {"P.ofx.bundle/with-data", "own data"},
        {copy, "plugin"},
        {KONTRAST_BUNDLE + "/" + ZOE_NFD, "\xE6\xBC\xA2/" + ZOE_NFD},
    };
    for (const auto& [name, content] : contents) {
        const fs::path p = dest / path_from_utf8(name);
        // Each must be a plain file, checked without following links.
        ASSERT_EQ(fs::symlink_status(p).type(), fs::file_type::regular) << name;
        EXPECT_EQ(test::read_file(p), content) << name;
    }
    expect_outside_untouched();
}

// A hard link whose target is no file unpacked before it (missing, later
// in the archive, outside the destination, a folder), or whose copies would
// write more than the package's own files hold (and 1 MiB), refuses the
// package with a message that names the link.
TEST_F(UnpackTest, TarHardLinksThatCannotBeCopiedAreRefused) {
    // Links may copy what the package's files hold and 1 MiB more.
    const std::string big(768 * 1024, 'b');
    // Builds the refusal message naming the link and its target as written in the archive.
    const auto not_before = [](const std::string& link, const std::string& target) {
        return "The hard link " + link + " in the package points to " + target +
               ", which is not a file unpacked before it";
    };
    struct Case {
        const char* label;
        std::vector<test::RawTarEntry> entries;
        std::string message;
    };
    // Worked limit: with one 768 KiB file the copies may total 768 + 1024 = 1792 KiB; copy1 brings
    // the copied total to 768 and copy2 to 1536, but P/b would reach 2304, so the message names
    // P/b.
    const Case cases[] = {
        {"missing", {{"P/a", "a"}, {"P/b", "", '1', std::nullopt, "P/none"}}, not_before("P/b", "P/none")},
        {"later", {{"P/b", "", '1', std::nullopt, "P/late"}, {"P/late", "late"}}, not_before("P/b", "P/late")},
        {"outside", {{"P/b", "", '1', std::nullopt, "../outside/keep.txt"}}, not_before("P/b", "../outside/keep.txt")},
        {"a folder", {{"P/dir", "", '5'}, {"P/b", "", '1', std::nullopt, "P/dir"}}, not_before("P/b", "P/dir")},
        {"bytes beyond the package's own",
         {{"P/big", big},
          {"P/copy1", "", '1', std::nullopt, "P/big"},
          {"P/copy2", "", '1', std::nullopt, "P/big"},
          {"P/b", "", '1', std::nullopt, "P/big"}},
         "The hard link P/b in the package would copy more data than the package's files hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dest);
        test::write_gzip(archive, test::raw_tar(c.entries));
        // Each case fails with the fixed extraction message followed by the case's own message,
        // and P/b is never written.
        EXPECT_EQ(chain_of([&] { extract_tar_gz(archive, dest); }),
                  (std::vector<std::string>{"Failed to extract the downloaded package", c.message}));
        EXPECT_FALSE(fs::exists(dest / "P" / "b"));
        expect_outside_untouched();
    }
}

// An entry below a link entry finds a file there, never a way out.
TEST_F(UnpackTest, TarEntryBelowALinkEntryIsRefused) {
    // The symbolic link becomes a file, so the next entry needs a folder where a file stands.
    test::write_tar_gz(archive, {ArchiveItem::symlink("P.ofx.bundle/up", outside.generic_string()),
                                 ArchiveItem::file("P.ofx.bundle/up/evil.txt", "x")});
    const auto chain = chain_of([&] { extract_tar_gz(archive, dest); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Failed to extract the downloaded package");
    // The link entry's file is still there, holding its text.
    EXPECT_EQ(test::read_file(dest / "P.ofx.bundle" / "up"), outside.generic_string());
    expect_outside_untouched();
}

// Sparse entries as GNU tar writes them (-S) in each of its sparse forms:
// every file comes out whole, holes as zeros, at the size it had.
TEST_F(UnpackTest, SparseTarEntriesComeOutWhole) {
    if (fs::path::preferred_separator != '/') GTEST_SKIP() << "GNU tar is driven through a POSIX shell here";
    // std::system returns nonzero when the tar program cannot run.
    if (std::system("tar --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tar program";
    const fs::path files = root / "sparse";
    fs::create_directories(files);
    const std::uint64_t mib = 1024 * 1024;
    {
        test::write_file(files / "zeros.bin", "");
        // resize_file pads with zeros, so zeros.bin is 1 MiB that a sparse-aware tar stores as one
        // hole.
        fs::resize_file(files / "zeros.bin", mib);
        std::string mixed(mib, '\0');
        // mixed has 4 KiB of data at its start and middle with holes between and after; tail has
        // data only in its last 4 KiB, so its hole comes first.
        mixed.replace(0, 4096, std::string(4096, 'A'));
        mixed.replace(mib / 2, 4096, std::string(4096, 'B'));
        test::write_file(files / "mixed.bin", mixed);
        std::string tail(mib, '\0');
        tail.replace(mib - 4096, 4096, std::string(4096, 'C'));
        test::write_file(files / "tail.bin", tail);
    }
    // The GNU form and the three pax sparse versions record holes differently; each must read back
    // the same.
    const char* forms[] = {"--format=gnu", "--format=pax --sparse-version=0.0", "--format=pax --sparse-version=0.1",
                           "--format=pax --sparse-version=1.0"};
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        fs::remove_all(dest);
        // Paths are single-quoted for the shell; -S writes sparse entries and -z gzips the result.
        const std::string cmd = "cd '" + files.string() + "' && tar -S " + form + " -czf '" + archive.string() +
                                "' zeros.bin mixed.bin tail.bin";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        // Three MiB of files, nearly all zeros, must fit in under 4 KiB of archive.
        ASSERT_LT(fs::file_size(archive), 4096u) << "the archive holds the data, not the holes";
        extract_tar_gz(archive, dest);
        for (const char* name : {"zeros.bin", "mixed.bin", "tail.bin"}) {
            EXPECT_EQ(fs::file_size(dest / name), mib) << name;
            // EXPECT_TRUE on the comparison keeps gtest from printing both 1 MiB strings when they
            // differ.
            EXPECT_TRUE(test::read_file(dest / name) == test::read_file(files / name)) << name;
        }
    }
}

TEST_F(UnpackTest, AZipWithoutEntriesUnpacksToNothing) {
    // The 22-byte zip end of central directory record: its signature and 18 zero bytes, so no
    // entries and no comment.
    const std::string end_record = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    // The second form keeps the first 20 bytes, sets the comment length to 5 and appends a
    // five-byte comment; neither holds an entry, so no destination may appear.
    for (const std::string& bytes : {end_record, end_record.substr(0, 20) + std::string("\x05\0hello", 7)}) {
        test::write_file(archive, bytes);
        extract_zip(archive, dest);
        EXPECT_FALSE(fs::exists(dest));
    }
    // An end record that states entries it does not have is no zip.
    std::string claims = end_record;
    // Bytes 8 and 10 are the entry counts, on this disk and in all, now 1 with no central
    // directory behind them.
    claims[8] = claims[10] = 1;
    test::write_file(archive, claims);
    auto chain = chain_of([&] { extract_zip(archive, dest); });
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain[0], "The downloaded package is not a valid zip archive");
}

TEST_F(UnpackTest, MissingTarGzIsTheSystemErrorAlone) {
    // As for zip, a missing archive gives only the system's not-found error.
    auto chain = chain_of([&] { extract_tar_gz(root / "nope.tar.gz", dest); });
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_NE(chain[0].find("(os error 2)"), std::string::npos);
}

}  // namespace
}  // namespace qsp
