/*
 * Tests of the temporary-folder helpers. create_unique_dir and random_alnum make folders named by
 * a prefix plus random letters and digits, remove_tree_nofollow deletes a tree without following
 * links, and TempDir owns a folder that it removes when it ends unless released. Folders made with
 * create_owned_in also hold a file named OWNER_MARK_NAME. sweep_stale_temp_dirs looks under a
 * parent for folders whose names fit a TempFolderKind, a prefix plus a count of random characters,
 * removes those whose owner has gone, and returns how many it removed. The tests check names,
 * modes, link handling, counts and what survives each call.
 */
#include "installer/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "installer/system_traits.hpp"
#include "platform/confined_writer.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {
namespace fs = std::filesystem;

// Two folders made from the same prefix must differ, and each name must be the prefix followed
// only by letters and digits.
TEST(TempDir, UniqueRandomPrivateFolders) {
    fs::path parent = test::make_temp_dir("tmp");
    fs::path a = create_unique_dir(parent, ".tmp");
    fs::path b = create_unique_dir(parent, ".tmp");
    EXPECT_NE(a, b);
    for (const fs::path& p : {a, b}) {
        std::string name = p.filename().string();
        // Ten characters less the four of ".tmp" leaves six random ones, the count
        // create_unique_dir gives when no length is passed.
        ASSERT_EQ(name.size(), 10u);
        EXPECT_EQ(name.substr(0, 4), ".tmp");
        for (char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
        // symlink_status rather than status, so a link standing in for the folder would fail this
        // check.
        EXPECT_EQ(fs::symlink_status(p).type(), fs::file_type::directory);
        // Windows folders take their parent's access rules instead.
        if (test::posix_modes()) {
            // Masking with perms::all drops the special bits, so only owner read, write and
            // execute may remain.
            EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all);
        }
    }
    // The sandbox's temporary folder, as the system names it.
    EXPECT_TRUE(fs::equivalent(system_temp_dir(), test::sandbox_root() / "tmp"));
}

TEST(TempDir, RandomNamesUseTheWholeAlphabet) {
    // Each of the 62 letters and digits (26 + 26 + 10) must turn up among 4000 characters; with
    // draws spread evenly a missing one is very unlikely, while a generator that never yields some
    // character always fails.
    std::string s = random_alnum(4000);
    ASSERT_EQ(s.size(), 4000u);
    std::set<char> seen(s.begin(), s.end());
    EXPECT_EQ(seen.size(), 62u);
}

TEST(TempDir, RemovalNeverFollowsLinks) {
    QSP_SKIP_WITHOUT_SYMLINKS();
    fs::path root = test::make_temp_dir("rm");
    fs::path outside = root / "outside";
    test::write_file(outside / "keep.txt", "keep");
    fs::path tree = root / "tree";
    test::write_file(tree / "a/b/c.txt", "c");
    test::write_file(tree / "ro.txt", "r");
    // A read-only file inside the tree must not stop its removal.
    fs::permissions(tree / "ro.txt", fs::perms::owner_read);
    // Links from inside the tree into outside: if the removal went through either one, keep.txt or
    // its folder would be lost.
    fs::create_directory_symlink(outside, tree / "a/dirlink");
    fs::create_symlink(outside / "keep.txt", tree / "filelink");
    // A dangling link, whose target never exists, must still be removed.
    fs::create_symlink(root / "nowhere", tree / "dangling");

    remove_tree_nofollow(tree);
    // symlink_status, so a leftover link at the tree's own path would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep");

    // A link given as the tree itself is removed as a link.
    fs::create_directory_symlink(outside, root / "link");
    remove_tree_nofollow(root / "link");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));

    // A path that does not exist is not an error.
    EXPECT_NO_THROW(remove_tree_nofollow(root / "missing"));
}

// Owned folders carry a locked mark; a sweep removes those whose owner has
// gone and nothing else.
TEST(TempDir, SweepRemovesOnlyFoldersWhoseOwnerHasGone) {
    // The links of this test where the system lets the tests make them.
    const bool links = test::symlinks_unavailable().empty();
    const fs::path parent = test::make_temp_dir("sweep");
    const fs::path outside = test::make_temp_dir("outside");
    test::write_file(outside / "keep.txt", "keep");
    // The stage kind matches names of 10 prefix characters plus 12 random ones, 22 in all; the
    // elevation kind matches ".tmp" plus 6, 10 in all.
    const TempFolderKind stage{"qsp-stage-", 12};
    const TempFolderKind elevation{".tmp", 6};

    // Left behind: owned, then forgotten (as by a process that died).
    const fs::path stale_stage = TempDir::create_owned_in(parent, "qsp-stage-", 12).release();
    test::write_file(stale_stage / "package.archive", "zip");
    test::write_file(stale_stage / "extract/P.ofx.bundle/Contents/x.txt", "x");
    if (links) {
        // Links inside the stale folder point into outside; the sweep must delete them as links so
        // keep.txt survives.
        fs::create_directory_symlink(outside, stale_stage / "extract/up");
        fs::create_symlink(outside / "keep.txt", stale_stage / "file-link");
    }
    const fs::path stale_elevation = TempDir::create_owned_in(parent, ".tmp", 6).release();
    test::write_file(stale_elevation / "started", "");

    // Left alone: a live owner in this very process, folders without a mark
    // or with a mark that is not a plain file, names of other lengths, and
    // a link that looks like a left-behind folder.
    TempDir live = TempDir::create_owned_in(parent, "qsp-stage-", 12);
    const fs::path unmarked = create_unique_dir(parent, "qsp-stage-", 12);
    // With 11 random characters the name is 21 long, which the 12-character stage kind does not
    // match.
    const fs::path other_length = TempDir::create_owned_in(parent, "qsp-stage-", 11).release();
    // The same total of 22 characters as the stage kind (9 + 13) but another prefix, so length
    // alone must not decide.
    const fs::path other_prefix = TempDir::create_owned_in(parent, "qsp-stag-", 13).release();
    const fs::path link_mark = create_unique_dir(parent, ".tmp", 6);
    // This folder's mark is a link to the stale folder's mark rather than a plain file; once the
    // sweep removes stale_stage the link dangles.
    if (links) fs::create_symlink(stale_stage / std::string(OWNER_MARK_NAME), link_mark / std::string(OWNER_MARK_NAME));
    const fs::path folder_mark = create_unique_dir(parent, ".tmp", 6);
    // Here the mark is a folder, not a plain file.
    fs::create_directory(folder_mark / std::string(OWNER_MARK_NAME));
    // A left-behind folder outside the parent, reachable from the parent only through the link
    // below, whose name of 12 'L's fits the stage kind.
    const fs::path looks_stale = TempDir::create_owned_in(outside, "qsp-stage-", 12).release();
    const fs::path link = parent / ("qsp-stage-" + std::string(12, 'L'));
    if (links) fs::create_directory_symlink(looks_stale, link);

    // Only stale_stage and stale_elevation fit a kind, carry a plain-file mark and have lost their
    // owner, hence 2.
    EXPECT_EQ(sweep_stale_temp_dirs(parent, {stage, elevation}), 2u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale_stage)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale_elevation)));
    for (const fs::path& kept : {live.path(), unmarked, other_length, other_prefix, link_mark, folder_mark})
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    if (links) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(link)));
    }
    // The held mark and the mark behind the link both survive: the sweep neither touched a live
    // folder nor went through a link.
    EXPECT_TRUE(fs::exists(live.path() / std::string(OWNER_MARK_NAME)));
    EXPECT_TRUE(fs::exists(looks_stale / std::string(OWNER_MARK_NAME)));
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep");

    // Once its owner lets go, the live one is left behind too; only the
    // kinds asked for are swept.
    const fs::path was_live = live.release();
    // The .tmp folders left are link_mark and folder_mark, neither with a plain-file mark, so 0;
    // the stage sweep then finds only was_live, so 1, while unmarked, the other lengths and the
    // link are passed over again.
    EXPECT_EQ(sweep_stale_temp_dirs(parent, {elevation}), 0u);
    EXPECT_EQ(sweep_stale_temp_dirs(parent, {stage}), 1u);
    EXPECT_FALSE(fs::exists(was_live));
    // A parent that does not exist yields a count of 0.
    EXPECT_EQ(sweep_stale_temp_dirs(parent / "missing", {stage}), 0u);
}

// A folder made by unpacking a package may lie far deeper than 260
// characters and hold names in any script: the owner's removal, a removal
// by path and the sweep take it whole.
TEST(TempDir, DeepFoldersWithNamesInAnyScriptAreRemovedWhole) {
    // Three leading parts plus two for each of the 16 passes give 35 folder levels above each
    // file.
    std::vector<std::string> parts = {
        "extract", "\xD0\x9A\xD0\xBE\xD0\xBD\xD1\x82\xD1\x80\xD0\xB0\xD1\x81\xD1\x82.ofx.bundle", "Contents"};
    for (int i = 0; i < 16; ++i) {
        parts.push_back("\xE6\xBC\xA2\xE5\xAD\x97\xE3\x83\x95\xE3\x82\xA9\xE3\x83\xAB\xE3\x83\x80 " +
                        std::to_string(i));
        parts.push_back("\xF0\x9F\x98\x80 Zoe\xCC\x88 " + std::to_string(i));
    }
    const std::string leaf = "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB \xF0\x9F\x98\x80.txt";
    const fs::path parent = test::make_temp_dir("deep");
    // fill writes two files at the bottom of that chain through ConfinedWriter and checks that the
    // full path is longer than 300 characters.
    const auto fill = [&](const fs::path& folder) {
        ConfinedWriter writer(folder);
        std::vector<std::string> file = parts;
        file.push_back(leaf);
        files::Writer out = writer.create_file(file);
        out.write("deep");
        out.close();
        file.back() = "second.txt";
        writer.create_file(file).close();
        ASSERT_GT(writer.target(file).native().size(), 300u);
    };

    TempDir owned = TempDir::create_owned_in(parent, "qsp-stage-", 12);
    fill(owned.path());
    const fs::path stale = TempDir::create_owned_in(parent, "qsp-stage-", 12).release();
    fill(stale);
    const fs::path plain = create_unique_dir(parent, "plain-");
    fill(plain);

    // Of the three folders only stale both fits the kind and has lost its owner: owned is still
    // held and plain has another prefix, so the count is 1.
    EXPECT_EQ(sweep_stale_temp_dirs(parent, {TempFolderKind{"qsp-stage-", 12}}), 1u);
    EXPECT_FALSE(fs::exists(stale));
    const fs::path owned_path = owned.path();
    owned.remove();
    EXPECT_FALSE(fs::exists(owned_path));
    EXPECT_NO_THROW(remove_tree_nofollow(plain));
    EXPECT_FALSE(fs::exists(plain));
    // Each of the three ways removed its whole folder, so the parent ends empty.
    EXPECT_TRUE(fs::is_empty(parent));
}

TEST(TempDir, FolderKindsMatchTheirNamesExactly) {
    const TempFolderKind stage{"qsp-stage-", 12};
    // 10 prefix characters followed by 12 letters and digits.
    EXPECT_TRUE(stage.matches("qsp-stage-AbC123xyz789"));
    // One character short, one too long, the right length but with '.' or '/' in the random part,
    // the prefix in other case, the bare prefix, and an empty name are all rejected.
    for (const char* name : {"qsp-stage-AbC123xyz78", "qsp-stage-AbC123xyz7890", "qsp-stage-AbC123xyz78.",
                             "qsp-stage-AbC123xyz7/9", "QSP-stage-AbC123xyz789", "qsp-stage-", ""})
        EXPECT_FALSE(stage.matches(name)) << name;
}

TEST(TempDir, OwnerRemovesItsFolderUnlessReleased) {
    fs::path parent = test::make_temp_dir("own");
    fs::path kept;
    fs::path gone;
    fs::path gone_owned;
    {
        TempDir t = TempDir::create_in(parent, "stage-");
        gone = t.path();
        test::write_file(gone / "x/y.txt", "y");
        // Moving hands the folder to moved; t is left with an empty path and so removes nothing
        // when it ends.
        TempDir moved = std::move(t);
        EXPECT_TRUE(t.path().empty());
        TempDir k = TempDir::create_in(parent, "keep-");
        // release keeps k's folder after k ends, and returns its path.
        kept = k.release();
        TempDir owned = TempDir::create_owned_in(parent, "owned-");
        EXPECT_TRUE(fs::is_regular_file(owned.path() / std::string(OWNER_MARK_NAME)));
        // Only the finished mark may remain; no file named ".qsp-owner.new" is left beside it.
        EXPECT_FALSE(fs::exists(owned.path() / ".qsp-owner.new"));
        TempDir moved_owned = std::move(owned);
        gone_owned = moved_owned.path();
    }
    // The folders held by moved and moved_owned were removed with their contents when those
    // objects ended.
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_FALSE(fs::exists(gone_owned));
    EXPECT_TRUE(fs::is_directory(kept));
}

}  // namespace
}  // namespace qsp
