#include "installer/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/error.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {
namespace fs = std::filesystem;

TEST(TempDir, UniqueRandomPrivateFolders) {
    fs::path parent = test::make_temp_dir("tmp");
    fs::path a = create_unique_dir(parent, ".tmp");
    fs::path b = create_unique_dir(parent, ".tmp");
    EXPECT_NE(a, b);
    for (const fs::path& p : {a, b}) {
        std::string name = p.filename().string();
        ASSERT_EQ(name.size(), 10u);
        EXPECT_EQ(name.substr(0, 4), ".tmp");
        for (char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    EXPECT_EQ(system_temp_dir(), fs::path(std::getenv("TMPDIR")));
}

TEST(TempDir, RandomNamesUseTheWholeAlphabet) {
    std::string s = random_alnum(4000);
    ASSERT_EQ(s.size(), 4000u);
    std::set<char> seen(s.begin(), s.end());
    EXPECT_EQ(seen.size(), 62u);
}

TEST(TempDir, RemovalNeverFollowsLinks) {
    fs::path root = test::make_temp_dir("rm");
    fs::path outside = root / "outside";
    test::write_file(outside / "keep.txt", "keep");
    fs::path tree = root / "tree";
    test::write_file(tree / "a/b/c.txt", "c");
    test::write_file(tree / "ro.txt", "r");
    fs::permissions(tree / "ro.txt", fs::perms::owner_read);
    fs::create_directory_symlink(outside, tree / "a/dirlink");
    fs::create_symlink(outside / "keep.txt", tree / "filelink");
    fs::create_symlink(root / "nowhere", tree / "dangling");

    remove_tree_nofollow(tree);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep");

    // A link given as the tree itself is removed as a link.
    fs::create_directory_symlink(outside, root / "link");
    remove_tree_nofollow(root / "link");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));

    EXPECT_NO_THROW(remove_tree_nofollow(root / "missing"));
}

TEST(TempDir, OwnerRemovesItsFolderUnlessReleased) {
    fs::path parent = test::make_temp_dir("own");
    fs::path kept;
    fs::path gone;
    {
        TempDir t = TempDir::create_in(parent, "stage-");
        gone = t.path();
        test::write_file(gone / "x/y.txt", "y");
        TempDir moved = std::move(t);
        EXPECT_TRUE(t.path().empty());
        TempDir k = TempDir::create_in(parent, "keep-");
        kept = k.release();
    }
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::is_directory(kept));
}

}  // namespace
}  // namespace qsp
