// A corpus of hostile packages taken through the whole chain of package
// steps: copy into a staging folder, digest, unpack, bundle search, name and
// identifier checks, move into place. Each gets its message, and nothing is
// ever written outside the staging folder.
#include <gtest/gtest.h>

#include <memory>

#include "installer/acquire.hpp"
#include "installer/package_checks.hpp"
#include "installer/plist_fixtures.hpp"
#include "installer/sha256.hpp"
#include "installer/unpack.hpp"
#include "installer/unpack_fixtures.hpp"
#include "base/error.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {
namespace fs = std::filesystem;
using test::ArchiveItem;
using test::tree_of;

// A shell that does nothing, so the progress reporter can run with no window; exit_process is
// noreturn, so it aborts instead of returning.
class NullShell : public Shell {
public:
    void emit(std::string_view, std::string) override {}
    void apply_window_theme(Theme) override {}
    void open_url(const std::string&) override {}
    [[noreturn]] void exit_process(int) override { std::abort(); }
};

// Used both by stage, which throws it, and by the cases that expect it, so the two texts cannot
// drift apart.
const char* const NO_BUNDLE = "No .ofx.bundle was found inside the downloaded package";

// The package steps in the install order; gives the staged bundle's tree.
std::set<std::string> stage(const PlatformPackage& package, const fs::path& staging) {
    // The reporter only needs a shell to send to; NullShell drops everything.
    auto reporter = new_progress_reporter(std::make_shared<NullShell>(), "com.quelm.p");
    fs::path archive = staging / PACKAGE_FILE_NAME;
    // Each step throws Error when it fails, so the first failing step ends the chain; the digest
    // is checked on the acquired copy before anything is unpacked.
    acquire_package(package, archive, *reporter);
    verify_sha256(archive, package.sha256);
    fs::path extract = staging / "extract";
    if (package.packageType == PackageType::Zip)
        extract_zip(archive, extract);
    else
        extract_tar_gz(archive, extract);
    auto found = find_ofx_bundle(extract);
    // An archive in which no bundle is found stops here with NO_BUNDLE, before the identity check.
    if (!found) throw Error(NO_BUNDLE);
    verify_bundle_identity(*found, package);
    fs::path staged = staging / package.bundleName;
    stage_extracted_bundle(*found, staged);
    // The staged bundle's tree is what the test compares with the four expected entries.
    return tree_of(staged);
}

// A minimal XML Info.plist holding the given identifier and version "1.0", which the identity
// check reads.
std::string info_plist(const std::string& id) {
    return test::make_plist({{"CFBundleIdentifier", id}, {"CFBundleShortVersionString", std::string("1.0")}},
                            test::PlistForm::Xml);
}

// One package of the corpus: how to build it, how to spoil it, and the message it must end with.
struct Case {
    std::string label;
    PackageType type;
    // items receives the outside folder, so entries can aim at it by its real path.
    std::function<std::vector<ArchiveItem>(const fs::path& outside)> items;
    std::string error = {};  // empty: the package stages
    // When set, the expected digest is 64 'a' characters, which the package's real digest will not
    // equal.
    bool wrong_digest = false;
    std::function<void(fs::path&)> spoil = nullptr;  // changes the written package
};

// gtest prints a Case in its failure output by this function, showing only the label.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class UnpackCorpus : public ::testing::TestWithParam<Case> {};

TEST_P(UnpackCorpus, GetsItsMessageAndWritesNothingOutside) {
    const Case& c = GetParam();
    fs::path root = test::make_temp_dir("corpus");
    fs::path outside = root / "outside";
    test::write_file(outside / "keep.txt", "keep");
    // The package is written beside outside, under root, with a name that follows its type.
    fs::path source = root / "source" / (c.type == PackageType::Zip ? "p.zip" : "p.tar.gz");
    fs::create_directories(source.parent_path());
    auto items = c.items(outside);
    if (c.type == PackageType::Zip)
        test::write_zip(source, items);
    else
        test::write_tar_gz(source, items);
    // spoil runs before the digest is taken below, so a spoiled package still passes the digest
    // check and fails at a later step.
    if (c.spoil) c.spoil(source);

    PlatformPackage package;
    package.packageType = c.type;
    package.downloadUrl = "file://" + source.string();
    package.sha256 = c.wrong_digest ? std::string(64, 'a') : sha256_file_hex(source);
    package.bundleName = "P.ofx.bundle";
    package.bundleIdentifier = "com.quelm.p";

    fs::path tmp = system_temp_dir();
    // A snapshot of the system temporary folder before staging, compared once the staging folder
    // is gone.
    auto tmp_before = tree_of(tmp);
    std::vector<std::string> chain;
    std::set<std::string> staged;
    {
        TempDir staging = create_staging_dir();
        try {
            staged = stage(package, staging.path());
        } catch (const Error& e) {
            // chain holds the error's messages; only chain[0] is checked below.
            chain = e.chain();
        }
    }
    if (c.error.empty()) {
        EXPECT_TRUE(chain.empty()) << (chain.empty() ? "" : chain[0]);
        // Exactly the good bundle's four entries: nothing from the extra entries may reach the
        // staged bundle.
        EXPECT_EQ(staged, (std::set<std::string>{"Contents/", "Contents/Info.plist", "Contents/Win64/",
                                                 "Contents/Win64/P.ofx"}));
    } else {
        ASSERT_FALSE(chain.empty());
        // A prefix match, so a case can leave out a tail that varies, such as the digest actually
        // computed.
        EXPECT_EQ(chain[0].substr(0, c.error.size()), c.error);
    }
    EXPECT_EQ(tree_of(outside), (std::set<std::string>{"keep.txt"}));
    // root may hold only what the test wrote itself, so no entry escaped into it.
    EXPECT_EQ(tree_of(root), (std::set<std::string>{"outside/", "outside/keep.txt", "source/",
                                                    "source/" + source.filename().string()}));
    EXPECT_EQ(tree_of(tmp), tmp_before) << "the staging folder is gone with everything in it";
}

// A bundle that passes every check: an Info.plist with the expected identifier and a Win64 binary.
std::vector<ArchiveItem> good_bundle() {
    return {ArchiveItem::file("P.ofx.bundle/Contents/Info.plist", info_plist("com.quelm.p")),
            ArchiveItem::file("P.ofx.bundle/Contents/Win64/P.ofx", "binary")};
}

// Appends then after a copy of first, keeping both orders.
std::vector<ArchiveItem> with_items(std::vector<ArchiveItem> first, const std::vector<ArchiveItem>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// The good bundle first, then the extras, so the package stages unless an extra stops it.
std::vector<ArchiveItem> with(std::vector<ArchiveItem> extra) { return with_items(good_bundle(), extra); }

// Cases left with an empty error must stage; the last three spoil or misstate a good package: cut
// to its first 100 bytes, rewritten as an uncompressed tar, or given a wrong digest whose message
// is matched only up to "got ". Each test is named by its label.
INSTANTIATE_TEST_SUITE_P(
    Hostile, UnpackCorpus,
    ::testing::Values(
        Case{"zip_good", PackageType::Zip, [](const fs::path&) { return good_bundle(); }, ""},
        Case{"targz_good", PackageType::TarGz, [](const fs::path&) { return good_bundle(); }, ""},
        Case{"zip_traversal_both_separators", PackageType::Zip,
             [](const fs::path& out) {
                 // The relative path from the sandbox's temporary folder to outside, so the first
                 // two entries would land inside outside if ".." were followed; both must be
                 // dropped while the bundle still stages.
                 std::string up = fs::relative(out, test::sandbox_root() / "tmp").generic_string();
                 // From the extract folder, "../.." is the temporary folder.
                 return with({ArchiveItem::file("../../" + up + "/a.txt", "x"),
                              ArchiveItem::file("..\\..\\" + up + "\\b.txt", "x"),
                              ArchiveItem::file("P.ofx.bundle/../../../c.txt", "x")});
             },
             ""},
        Case{"targz_traversal_both_separators", PackageType::TarGz,
             [](const fs::path&) {
                 // These names only climb; the third first enters the bundle and then goes up four
                 // levels.
                 return with({ArchiveItem::file("../../a.txt", "x"), ArchiveItem::file("..\\..\\b.txt", "x"),
                              ArchiveItem::file("P.ofx.bundle/Contents/../../../../c.txt", "x")});
             },
             ""},
        Case{"zip_absolute_and_drive_paths", PackageType::Zip,
             [](const fs::path& out) {
                 // An absolute path into outside, the same path with its first character turned
                 // into a backslash, that path behind a drive prefix, and a plain drive path; none
                 // may be written, and the bundle still stages.
                 return with({ArchiveItem::file((out / "abs.txt").string(), "x"),
                              ArchiveItem::file("\\" + (out / "abs2.txt").string().substr(1), "x"),
                              ArchiveItem::file("C:" + (out / "drive.txt").string(), "x"),
                              ArchiveItem::file("D:\\evil.txt", "x")});
             },
             ""},
        Case{"zip_backslash_separators", PackageType::Zip,
             [](const fs::path&) {
                 // As Windows' own zip folders wrote names for years.
                 return std::vector<ArchiveItem>{
                     ArchiveItem::folder("P.ofx.bundle\\"),
                     ArchiveItem::file("P.ofx.bundle\\Contents\\Info.plist", info_plist("com.quelm.p")),
                     ArchiveItem::file("P.ofx.bundle\\Contents\\Win64\\P.ofx", "binary")};
             },
             ""},
        Case{"zip_drives_and_streams_both_separators", PackageType::Zip,
             [](const fs::path&) {
                 // Drive prefixes with either separator or none, server shares written both ways,
                 // and names that put a colon after the binary's name; all must be skipped while
                 // the bundle stages.
                 return with({ArchiveItem::file("C:\\evil.txt", "x"), ArchiveItem::file("c:/evil.txt", "x"),
                              ArchiveItem::file("C:..\\evil.txt", "x"), ArchiveItem::file("C:evil.txt", "x"),
                              ArchiveItem::file("\\\\server\\share\\evil.txt", "x"),
                              ArchiveItem::file("//server/share/evil.txt", "x"),
                              ArchiveItem::file("P.ofx.bundle\\Contents\\Win64\\P.ofx:evil", "x"),
                              ArchiveItem::file("P.ofx.bundle/Contents/Win64/P.ofx::$DATA", "x")});
             },
             ""},
        Case{"targz_drives_and_streams_both_separators", PackageType::TarGz,
             [](const fs::path&) {
                 // The tar.gz counterpart, without the server-share names.
                 return with({ArchiveItem::file("C:\\evil.txt", "x"), ArchiveItem::file("c:/evil.txt", "x"),
                              ArchiveItem::file("C:..\\evil.txt", "x"), ArchiveItem::file("D:evil.txt", "x"),
                              ArchiveItem::file("P.ofx.bundle\\Contents\\Win64\\P.ofx:evil", "x")});
             },
             ""},
        // Links are never made: a link entry named as the bundle is a file,
        // which the bundle's entries find in their way.
        Case{"targz_link_named_as_the_bundle", PackageType::TarGz,
             [](const fs::path& out) {
                 // The link entry comes before the bundle's own entries.
                 return with_items({ArchiveItem::symlink("P.ofx.bundle", out.string())}, good_bundle());
             },
             "Failed to extract the downloaded package"},
        // A symbolic link is a file holding its text; a hard link to a file
        // outside refuses the package.
        Case{"targz_links_pointing_out", PackageType::TarGz,
             [](const fs::path& out) {
                 // Both links lie inside the bundle; the hard link's target is outside's keep.txt.
                 return with({ArchiveItem::symlink("P.ofx.bundle/Contents/Win64/evil", (out / "keep.txt").string()),
                              ArchiveItem::hardlink("P.ofx.bundle/Contents/Win64/hard", (out / "keep.txt").string())});
             },
             "Failed to extract the downloaded package"},
        Case{"zip_link_entry_is_plain_text", PackageType::Zip,
             [](const fs::path& out) {
                 auto items = good_bundle();
                 // This entry lies outside the bundle, so the file made from it does not show in
                 // the staged tree.
                 items.push_back(ArchiveItem::symlink("Other/x", out.string()));
                 return items;
             },
             ""},
        Case{"zip_bundle_nested_too_deep", PackageType::Zip,
             [](const fs::path&) {
                 // With six folders above it, the bundle lies deeper than the search looks.
                 return std::vector<ArchiveItem>{
                     ArchiveItem::file("1/2/3/4/5/6/P.ofx.bundle/Contents/Win64/P.ofx", "binary")};
             },
             NO_BUNDLE},
        Case{"zip_only_escaping_entries", PackageType::Zip,
             [](const fs::path&) {
                 // The only bundle entry climbs out, so once escaping entries are dropped nothing
                 // is left to find.
                 return std::vector<ArchiveItem>{ArchiveItem::file("../P.ofx.bundle/Contents/x", "x")};
             },
             NO_BUNDLE},
        Case{"zip_wrong_bundle_name", PackageType::Zip,
             [](const fs::path&) {
                 // The name differs from the expected one only in case, and the check compares it
                 // exactly.
                 return std::vector<ArchiveItem>{ArchiveItem::file("p.ofx.bundle/Contents/Win64/P.ofx", "b")};
             },
             "Expected a bundle named P.ofx.bundle, but the package contained p.ofx.bundle"},
        Case{"targz_wrong_identifier", PackageType::TarGz,
             [](const fs::path&) {
                 // A bundle with no binary whose identifier differs; the mismatch is the error
                 // expected.
                 return std::vector<ArchiveItem>{
                     ArchiveItem::file("P.ofx.bundle/Contents/Info.plist", info_plist("com.evil.p"))};
             },
             "Bundle identifier mismatch. Expected com.quelm.p, found com.evil.p"},
        Case{"zip_unreadable_info_plist", PackageType::Zip,
             [](const fs::path&) {
                 // Text cut off partway, which cannot be read as a plist.
                 return std::vector<ArchiveItem>{
                     ArchiveItem::file("P.ofx.bundle/Contents/Info.plist", "{ CFBundleIdentifier = ")};
             },
             "Failed to read the bundle's Info.plist"},
        Case{"zip_corrupt", PackageType::Zip, [](const fs::path&) { return good_bundle(); },
             "The downloaded package is not a valid zip archive", false,
             [](fs::path& p) { test::write_file(p, test::read_file(p).substr(0, 100)); }},
        Case{"targz_plain_tar", PackageType::TarGz, [](const fs::path&) { return good_bundle(); },
             "The package is not gzip-compressed data", false,
             [](fs::path& p) { test::write_archive(p, good_bundle(), test::ArchiveKind::PlainTar); }},
        Case{"zip_wrong_digest", PackageType::Zip, [](const fs::path&) { return good_bundle(); },
             "Checksum mismatch. Expected " + std::string(64, 'a') + ", got ", true}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.label; });

}  // namespace
}  // namespace qsp
