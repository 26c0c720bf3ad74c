/*
 * Exercises the installer's bundle checks on real temporary folders: finding the .ofx.bundle
 * folder in an extracted tree, checking its name and Info.plist identifier against a package
 * record, reading its version, copying and staging it, and resolving a bundle-folder package's
 * source path. Each test builds its own tree under test::make_temp_dir, calls one check, and reads
 * what it throws through chain_of, which is empty when the call returns normally. A chain of two
 * entries means the check wrapped a lower failure in its own message. Link cases run only where
 * test::symlinks_unavailable() reports nothing, and byte-name cases only where names are bytes.
 */
#include "installer/package_checks.hpp"

#include <gtest/gtest.h>

#include "installer/package_fixtures.hpp"
#include "installer/plist_fixtures.hpp"
#include "installer/system_traits.hpp"
#include "base/error.hpp"
#include "support/errors.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {
namespace fs = std::filesystem;
using test::bundle_package;
using test::chain_of;
using test::PlistForm;

// Writes the file at Contents/Info.plist, the path the checks read, in XML unless another form is
// asked for. write_file must create missing parent folders, since callers here create the bundle
// folder itself, or nothing at all, before calling this.
void write_info_plist(const fs::path& bundle, const test::PlistMembers& members, PlistForm form = PlistForm::Xml) {
    test::write_file(bundle / "Contents/Info.plist", test::make_plist(members, form));
}

// A bundle under five nested folders is found and one under six is not, so the search descends
// only that far. Each tree gets its own temp dir, so the second search cannot reach the first
// bundle.
TEST(FindBundle, DepthLimit) {
    fs::path start = test::make_temp_dir("find") / "extract";
    fs::create_directories(start / "1/2/3/4/5/P.ofx.bundle");
    EXPECT_EQ(find_ofx_bundle(start), start / "1/2/3/4/5/P.ofx.bundle");

    fs::path deep = test::make_temp_dir("find") / "extract";
    fs::create_directories(deep / "1/2/3/4/5/6/P.ofx.bundle");
    EXPECT_EQ(find_ofx_bundle(deep), std::nullopt);
}

// Each decoy must be passed over: a file with the right name, a folder whose suffix differs only
// in letter case, a folder link with the suffix, and a link to another folder. Only then does the
// first search find nothing.
TEST(FindBundle, OnlyRealFoldersWithTheExactSuffix) {
    fs::path start = test::make_temp_dir("find") / "extract";
    test::write_file(start / "a/P.ofx.bundle", "a file");
    fs::create_directories(start / "b/P.OFX.BUNDLE");
    fs::path elsewhere = test::make_temp_dir("find") / "Real.ofx.bundle";
    fs::create_directories(elsewhere);
    // Links are made only where the platform allows them. The d link leads to the folder that
    // holds Real.ofx.bundle, so following it would wrongly produce a match.
    if (test::symlinks_unavailable().empty()) {
        fs::create_directory_symlink(elsewhere, start / "c.ofx.bundle");
        fs::create_directory_symlink(elsewhere.parent_path(), start / "d");  // never entered
    }
    EXPECT_EQ(find_ofx_bundle(start), std::nullopt);

    // A name that is nothing but the suffix still matches.
    fs::create_directories(start / "e/.ofx.bundle");
    EXPECT_EQ(find_ofx_bundle(start), start / "e/.ofx.bundle");

    // A start folder that does not exist gives no match rather than a thrown error.
    EXPECT_EQ(find_ofx_bundle(start / "missing"), std::nullopt);
}

// Once a folder matches, the search returns it without looking inside, so the bundle nested in its
// Contents is never the answer.
TEST(FindBundle, FirstMatchInOneBranchIsTheShallowFolderItself) {
    fs::path start = test::make_temp_dir("find") / "extract";
    fs::create_directories(start / "only/P.ofx.bundle/Contents/Inner.ofx.bundle");
    EXPECT_EQ(find_ofx_bundle(start), start / "only/P.ofx.bundle");
}

// The folder name is compared with the record's bundleName byte for byte. For example,
// p.ofx.bundle against the default P.ofx.bundle fails with a single message that names both.
TEST(BundleIdentity, NameMustMatchExactly) {
    fs::path dir = test::make_temp_dir("id");
    fs::create_directories(dir / "p.ofx.bundle");
    auto chain = chain_of([&] { verify_bundle_identity(dir / "p.ofx.bundle", bundle_package()); });
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0], "Expected a bundle named P.ofx.bundle, but the package contained p.ofx.bundle");

    // A name that is not UTF-8 is the empty text (where names are bytes;
    // Windows names are UTF-16 text).
    if (!test::names_are_bytes()) return;
    // The mismatch is still reported even though the raw name begins with P; only the name shown
    // after "contained" is empty.
    fs::create_directories(dir / "P\x89.ofx.bundle");
    chain = chain_of([&] { verify_bundle_identity(dir / "P\x89.ofx.bundle", bundle_package()); });
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0], "Expected a bundle named P.ofx.bundle, but the package contained ");
}

TEST(BundleIdentity, NamesThatAreNotOnePlainPartNeverMatch) {
    fs::path dir = test::make_temp_dir("id");
    fs::create_directories(dir / "x");
    // "x/.." ends in a ".." part and "x/" has no last part: matching them would
    // put the staged bundle outside the staging folder.
    auto up = chain_of([&] { verify_bundle_identity(dir / "x" / "..", bundle_package("..")); });
    // Even when the record asks for the very same ".." name, the check refuses it, so equal names
    // alone are not enough to pass.
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0], "Expected a bundle named .., but the package contained ..");
    auto empty = chain_of([&] { verify_bundle_identity(dir / "x" / "", bundle_package("")); });
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0], "Expected a bundle named , but the package contained ");
    // is_plain_bundle_name rejects empty, dot and dot-dot names, names with either kind of slash,
    // and a drive-like form such as C:x, whatever the platform.
    for (const char* name : {"", ".", "..", "a/b", "a\\b", "C:x"}) EXPECT_FALSE(is_plain_bundle_name(name)) << name;
    // The length is passed so the NUL stays inside the view; built from a C string, the name would
    // end at P and a different name would be tested.
    EXPECT_FALSE(is_plain_bundle_name(std::string_view("P\0.ofx.bundle", 13)));
    EXPECT_TRUE(is_plain_bundle_name("P.ofx.bundle"));
}

TEST(BundleIdentity, IdentifierRules) {
    struct Case {
        const char* label;
        std::optional<test::PlistMembers> plist;  // none: no Info.plist at all
        PlistForm form;
        std::string expected_id;
        std::string error;  // empty: passes
    };
    const Case cases[] = {
        {"no Info.plist", std::nullopt, PlistForm::Xml, "anything", ""},
        {"xml match", test::PlistMembers{{"CFBundleIdentifier", std::string("com.quelm.p")}}, PlistForm::Xml,
         "com.quelm.p", ""},
        {"binary match", test::PlistMembers{{"CFBundleIdentifier", std::string("com.quelm.p")}}, PlistForm::Binary,
         "com.quelm.p", ""},
        {"text match", test::PlistMembers{{"CFBundleIdentifier", std::string("com.quelm.p")}}, PlistForm::OpenStep,
         "com.quelm.p", ""},
        {"wrong id", test::PlistMembers{{"CFBundleIdentifier", std::string("com.evil")}}, PlistForm::Binary,
         "com.quelm.p", "Bundle identifier mismatch. Expected com.quelm.p, found com.evil"},
        {"case differs", test::PlistMembers{{"CFBundleIdentifier", std::string("COM.quelm.p")}}, PlistForm::Xml,
         "com.quelm.p", "Bundle identifier mismatch. Expected com.quelm.p, found COM.quelm.p"},
        {"not trimmed", test::PlistMembers{{"CFBundleIdentifier", std::string(" com.quelm.p")}}, PlistForm::Xml,
         "com.quelm.p", "Bundle identifier mismatch. Expected com.quelm.p, found  com.quelm.p"},
        {"missing key", test::PlistMembers{{"Other", std::string("x")}}, PlistForm::Xml, "com.quelm.p",
         "Bundle identifier mismatch. Expected com.quelm.p, found "},
        {"missing key, empty expected", test::PlistMembers{{"Other", std::string("x")}}, PlistForm::Xml, "", ""},
        {"not a string", test::PlistMembers{{"CFBundleIdentifier", 5L}}, PlistForm::Binary, "com.quelm.p",
         "Bundle identifier mismatch. Expected com.quelm.p, found "},
    };
    // Each case gets a fresh bundle, so a plist written for one case never carries over into the
    // next.
    for (const Case& c : cases) {
        fs::path bundle = test::make_temp_dir("id") / "P.ofx.bundle";
        fs::create_directories(bundle);
        if (c.plist) write_info_plist(bundle, *c.plist, c.form);
        auto chain = chain_of([&] { verify_bundle_identity(bundle, bundle_package("P.ofx.bundle", c.expected_id)); });
        // When a case should pass but does not, the first message is printed so the cause is
        // visible.
        if (c.error.empty()) {
            EXPECT_TRUE(chain.empty()) << c.label << ": " << (chain.empty() ? "" : chain[0]);
        } else {
            ASSERT_EQ(chain.size(), 1u) << c.label;
            EXPECT_EQ(chain[0], c.error) << c.label;
        }
    }
}

// There are two unreadable Info.plists: a text form cut off mid-dictionary, and a folder standing
// where the file should be. Both give a two-entry chain led by the read failure, whereas an
// identifier mismatch gives only one entry.
TEST(BundleIdentity, UnreadableInfoPlist) {
    fs::path a = test::make_temp_dir("id") / "P.ofx.bundle";
    test::write_file(a / "Contents/Info.plist", "{ CFBundleIdentifier = ");
    fs::path b = test::make_temp_dir("id") / "P.ofx.bundle";
    fs::create_directories(b / "Contents/Info.plist");
    // (A named pipe in its place: package_checks_posix_test.cpp.)
    for (const fs::path& bundle : {a, b}) {
        auto chain = chain_of([&] { verify_bundle_identity(bundle, bundle_package()); });
        ASSERT_EQ(chain.size(), 2u) << bundle;
        EXPECT_EQ(chain[0], "Failed to read the bundle's Info.plist");
    }
}

// The version comes from CFBundleShortVersionString, trimmed of surrounding whitespace, including
// non-ASCII spaces and a newline. CFBundleVersion is used only when the short key is absent, not
// when it is blank or not a string. For example, " 2.1 " with CFBundleVersion "9" gives "2.1",
// while "   " with "9" gives no version.
TEST(BundleVersion, KeysAndTrimming) {
    struct Case {
        test::PlistMembers members;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {{{"CFBundleShortVersionString", std::string(" 2.1 ")}, {"CFBundleVersion", std::string("9")}}, "2.1"},
        {{{"CFBundleShortVersionString", std::string("\xE2\x80\x83"
                                                     "3.0\xC2\xA0\n")}},
         "3.0"},
        {{{"CFBundleShortVersionString", std::string("   ")}, {"CFBundleVersion", std::string("9")}}, std::nullopt},
        {{{"CFBundleShortVersionString", 4L}, {"CFBundleVersion", std::string("9")}}, std::nullopt},
        {{{"CFBundleVersion", std::string(" 1.0.7 ")}}, "1.0.7"},
        {{{"Other", std::string("x")}}, std::nullopt},
    };
    // Every case is run in every form, because the three parsers must agree.
    for (PlistForm form : {PlistForm::Xml, PlistForm::Binary, PlistForm::OpenStep}) {
        for (const Case& c : cases) {
            fs::path bundle = test::make_temp_dir("ver") / "P.ofx.bundle";
            write_info_plist(bundle, c.members, form);
            EXPECT_EQ(bundle_version(bundle), c.want) << static_cast<int>(form);
        }
    }
    // A bundle with no Info.plist has no version, and this is not an error.
    fs::path none = test::make_temp_dir("ver") / "P.ofx.bundle";
    fs::create_directories(none);
    EXPECT_EQ(bundle_version(none), std::nullopt);
    // An unclosed XML list also gives no version rather than a thrown error.
    test::write_file(none / "Contents/Info.plist", "<?xml version=\"1.0\"?><plist><array>");
    EXPECT_EQ(bundle_version(none), std::nullopt);
    // A text-form array parses, but it has no keys, so again there is no version.
    test::write_file(none / "Contents/Info.plist", "(\"1.0\")");
    EXPECT_EQ(bundle_version(none), std::nullopt);
}

// copy_dir_all merges into an existing destination. A file the source has replaces the old one
// whole, so the longer old text leaves no tail behind. Files found only in the destination stay,
// and empty folders are copied too.
TEST(CopyDirAll, ReplacesWhatTheSourceHasAndKeepsTheRest) {
    fs::path root = test::make_temp_dir("copy");
    fs::path src = root / "src.ofx.bundle";
    test::write_file(src / "Contents/Win64/p.ofx", "new binary");
    test::write_file(src / "Contents/Info.plist", "{}");
    fs::create_directories(src / "Contents/Resources/empty");
    const bool links = test::symlinks_unavailable().empty();
    // The link target is relative, so it names p.ofx in the same Win64 folder, inside the source.
    if (links) fs::create_symlink("p.ofx", src / "Contents/Win64/alias.ofx");
    fs::path dst = root / "stage" / "P.ofx.bundle";
    test::write_file(dst / "Contents/Win64/p.ofx", "old binary that is longer");
    test::write_file(dst / "Contents/extra.txt", "stays");

    copy_dir_all(src, dst);
    EXPECT_EQ(test::read_file(dst / "Contents/Win64/p.ofx"), "new binary");
    EXPECT_EQ(test::read_file(dst / "Contents/extra.txt"), "stays");
    EXPECT_TRUE(fs::is_directory(dst / "Contents/Resources/empty"));
    // A link inside the bundle is copied as the file it names.
    if (links) {
        EXPECT_FALSE(fs::is_symlink(dst / "Contents/Win64/alias.ofx"));
        EXPECT_EQ(test::read_file(dst / "Contents/Win64/alias.ofx"), "new binary");
    }
}

// A link whose target lies outside the source stops the copy with one message naming the link, and
// the linked file never appears in the destination.
TEST(CopyDirAll, LinkPointingOutOfTheSourceIsRefused) {
    QSP_SKIP_WITHOUT_SYMLINKS();
    fs::path root = test::make_temp_dir("copy");
    test::write_file(root / "secret.txt", "secret");
    fs::path src = root / "P.ofx.bundle";
    test::write_file(src / "a.txt", "a");
    fs::create_symlink(root / "secret.txt", src / "leak.txt");
    fs::path dst = root / "stage" / "P.ofx.bundle";
    auto chain = chain_of([&] { copy_dir_all(src, dst); });
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0], "The bundle folder holds a link that points outside it: " + (src / "leak.txt").string());
    EXPECT_FALSE(fs::exists(dst / "leak.txt"));

    // A folder link outside is refused the same way, and a link's name that
    // is not UTF-8 is shown repaired.
    fs::remove(src / "leak.txt");
    // The folder link's name ends in a byte that is not UTF-8; the message shows that byte as the
    // UTF-8 replacement character.
    fs::create_directory_symlink(root, src / "up\xFF");
    chain = chain_of([&] { copy_dir_all(src, dst); });
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0], "The bundle folder holds a link that points outside it: " + (src / "up\xEF\xBF\xBD").string());
}

// A missing source gives the operating system's own error as a single, unwrapped message.
TEST(CopyDirAll, MissingSourceIsTheSystemError) {
    fs::path root = test::make_temp_dir("copy");
    auto chain = chain_of([&] { copy_dir_all(root / "missing", root / "dst"); });
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_NE(chain[0].find("os error 2"), std::string::npos);
}

TEST(BundleDirSource, PrefixAndExistence) {
    fs::path bundle = test::make_temp_dir("src") / "P.ofx.bundle";
    fs::create_directories(bundle);
    PlatformPackage p = bundle_package();
    p.packageType = PackageType::BundleDir;

    p.downloadUrl = std::nullopt;
    EXPECT_EQ(chain_of([&] { bundle_dir_source(p); }), std::vector<std::string>{"This package has no source path"});

    p.downloadUrl = bundle.string();
    EXPECT_EQ(bundle_dir_source(p), bundle);
    p.downloadUrl = "file://" + bundle.string();
    EXPECT_EQ(bundle_dir_source(p), bundle);
    // The address is UTF-8 text, whatever the system's own code page.
    const fs::path named = test::make_temp_dir("src") / path_from_utf8("Zo\xC3\xAB \xE6\x8F\x92\xE4\xBB\xB6") /
                           "P.ofx.bundle";
    fs::create_directories(named);
    for (const std::string& url : {path_display(named), "file://" + path_display(named)}) {
        p.downloadUrl = url;
        EXPECT_EQ(bundle_dir_source(p), named) << url;
    }

    const std::pair<std::string, std::string> missing[] = {
        {"file://C:\\Plugins\\P.ofx.bundle", "C:\\Plugins\\P.ofx.bundle"},
        {"file:///C:/Plugins/P.ofx.bundle", "/C:/Plugins/P.ofx.bundle"},
        {"FILE://C:\\x", "FILE://C:\\x"},
        {"file://" + bundle.string() + "%20", bundle.string() + "%20"},
    };
    for (const auto& [url, shown] : missing) {
        p.downloadUrl = url;
        EXPECT_EQ(chain_of([&] { bundle_dir_source(p); }),
                  std::vector<std::string>{"Source bundle not found at " + shown});
    }
}

// create_staging_dir makes a folder directly under the system temp dir, and the TempDir removes it
// at the end of this scope. stage_extracted_bundle moves the extracted folder into place. A
// missing source fails with a two-entry chain led by the staging message.
TEST(Staging, FolderAndMove) {
    fs::path staged;
    {
        TempDir stage = create_staging_dir();
        EXPECT_EQ(stage.path().parent_path(), system_temp_dir());
        fs::create_directories(stage.path() / "extract/x/P.ofx.bundle/Contents");
        staged = stage.path() / "P.ofx.bundle";
        stage_extracted_bundle(stage.path() / "extract/x/P.ofx.bundle", staged);
        EXPECT_TRUE(fs::is_directory(staged / "Contents"));
        auto chain = chain_of([&] { stage_extracted_bundle(stage.path() / "extract/gone", staged / "y"); });
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0], "Failed to stage the extracted bundle");
    }
    // This is checked after the scope closes: ending the TempDir removed the staged bundle along
    // with the rest of the folder.
    EXPECT_FALSE(fs::exists(staged));
}

}  // namespace
}  // namespace qsp
