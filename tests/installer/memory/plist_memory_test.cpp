// What reading an Info.plist allocates: objects that a binary list shares
// are read once, whatever the number of references; an allocation that
// fails is the reader's error, which the bundle checks put in context.
#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "installer/memory/allocation_probe.hpp"
#include "installer/package_checks.hpp"
#include "installer/package_fixtures.hpp"
#include "installer/plist.hpp"
#include "installer/plist_fixtures.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {
namespace fs = std::filesystem;
using test::AllocationProbe;
using test::binary_plist_of;
using test::binary_text;
using RawText = test::RawPlistText;

const std::string NO_MEMORY = "There is not enough memory to read the property list";

// Many keys naming one large text, and many members naming one large key,
// in ASCII and in UTF-16: what reading them allocates stays within a small
// multiple of the list's size, where copying per reference would take
// hundreds of megabytes.
TEST(PlistMemory, ObjectsSharedInABinaryListAreReadOnce) {
    struct Case {
        const char* label;
        std::string bytes;
        std::size_t members;
        std::string key;    // one member's key
        std::string value;  // and its text
    };
    // U+00E9, as UTF-16 in the list and as UTF-8 once read, `n` times.
    const auto e_acute = [](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += "\xC3\xA9";
        return out;
    };
    std::vector<Case> cases;
    for (bool wide : {false, true}) {
        // 2,000 keys, each naming the same 64 KiB text.
        const RawText text =
            wide ? RawText(std::u16string(32 * 1024, u'\u00e9')) : RawText(std::string(64 * 1024, 'v'));
        std::vector<std::string> objects{binary_text(text)};
        std::vector<std::pair<std::uint64_t, std::uint64_t>> members;
        for (int i = 0; i < 2000; ++i) {
            objects.push_back(binary_text("key " + std::to_string(i)));
            members.emplace_back(objects.size(), 1);
        }
        cases.push_back({wide ? "2,000 keys naming one UTF-16 text" : "2,000 keys naming one text",
                         binary_plist_of(objects, members), 2000, "key 1234",
                         wide ? e_acute(32 * 1024) : std::string(64 * 1024, 'v')});

        // 30,000 members, each naming the same 32 KiB key.
        const RawText key = wide ? RawText(std::u16string(16 * 1024, u'\u00e9')) : RawText(std::string(32 * 1024, 'k'));
        cases.push_back({wide ? "30,000 members naming one UTF-16 key" : "30,000 members naming one key",
                         binary_plist_of({binary_text(key), binary_text("v")},
                                         std::vector(30000, std::pair<std::uint64_t, std::uint64_t>{1, 2})),
                         1, wide ? e_acute(16 * 1024) : std::string(32 * 1024, 'k'), "v"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::uint64_t allocated = 0;
        PlistRoot root;
        {
            AllocationProbe probe;
            root = parse_plist(c.bytes);
            allocated = probe.bytes();
        }
        EXPECT_EQ(root.members.size(), c.members);
        EXPECT_EQ(root.string_value(c.key), c.value);
        EXPECT_LE(allocated, 16 * c.bytes.size()) << c.bytes.size() << " bytes";
    }
}

// Two key objects with the same text: the member stated last wins, as if
// every member were read in turn.
TEST(PlistMemory, OfTwoKeysWithOneTextTheLastMemberWins) {
    const std::vector<std::string> objects{binary_text("k"), binary_text(u"k"), binary_text("first"),
                                           binary_text("second"), binary_text("third")};
    const PlistRoot root = parse_plist(binary_plist_of(objects, {{1, 3}, {2, 4}, {1, 5}, {2, 4}}));
    EXPECT_EQ(root.members.size(), 1u);
    EXPECT_EQ(root.string_value("k"), "second");
}

// Runs f() with the allocation `later` allocations from now failing; the
// exception that ended it (null when none) and whether that allocation came.
template <class F>
std::pair<std::exception_ptr, bool> with_failing_allocation(std::uint64_t later, F&& f) {
    std::exception_ptr failure;
    bool came = false;
    {
        AllocationProbe probe;
        probe.fail_in(later);
        try {
            f();
        } catch (...) {
            failure = std::current_exception();
        }
        came = probe.failed();
    }
    return {failure, came};
}

// The message chain of an Error, or the text of anything else thrown.
std::vector<std::string> chain_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        return e.chain();
    } catch (const std::bad_alloc&) {
        return {"std::bad_alloc"};
    } catch (...) {
        return {"something else"};
    }
}

// Every allocation of a read, failing in turn, in each form: the read ends
// with the reader's error, never with anything else, and never succeeds
// past a failed allocation.
TEST(PlistMemory, AFailedAllocationIsTheReadersError) {
    const test::PlistMembers members = {{"CFBundleIdentifier", std::string("com.example.long.identifier")},
                                        {"CFBundleShortVersionString", std::string("1.2.3 (a long version text)")},
                                        {"CFBundleVersion", 7L}};
    const std::pair<const char*, std::string> lists[] = {
        {"binary", test::make_plist(members, test::PlistForm::Binary)},
        {"XML", test::make_plist(members, test::PlistForm::Xml)},
        {"text", test::make_plist(members, test::PlistForm::OpenStep)},
        {"binary, UTF-16 and shared",
         binary_plist_of({binary_text(u"CFBundleIdentifier \u00e9"), binary_text(u"com.example.\u00e9\u00e9\u00e9")},
                         {{1, 2}, {2, 2}})},
    };
    for (const auto& [label, bytes] : lists) {
        SCOPED_TRACE(label);
        std::uint64_t n = 0;
        for (;; ++n) {
            const auto [failure, came] = with_failing_allocation(n, [&] { (void)parse_plist(bytes); });
            if (!came) {
                EXPECT_FALSE(failure);
                break;
            }
            ASSERT_TRUE(failure) << "allocation " << n << " failed, and the read succeeded";
            EXPECT_EQ(chain_of(failure), std::vector<std::string>{NO_MEMORY}) << "allocation " << n;
        }
        EXPECT_GT(n, 0u);
    }
}

// Through the bundle checks: a failed allocation while the Info.plist is
// read is "Failed to read the bundle's Info.plist" with the reader's error;
// one elsewhere stays what it is, for the command to report. The version
// read gives a version or none, whichever allocation fails.
TEST(PlistMemory, AFailedAllocationReachesTheBundleChecksInContext) {
    const fs::path bundle = test::make_temp_dir("memory") / "P.ofx.bundle";
    test::write_file(bundle / "Contents/Info.plist",
                     test::make_plist({{"CFBundleIdentifier", std::string("com.example.p")},
                                       {"CFBundleShortVersionString", std::string("1.0.0 (a long version text)")}},
                                      test::PlistForm::Xml));
    PlatformPackage package = test::bundle_package();
    package.bundleIdentifier = "com.example.p";
    const std::vector<std::string> in_context{"Failed to read the bundle's Info.plist", NO_MEMORY};
    int read_failures = 0;
    for (std::uint64_t n = 0;; ++n) {
        const auto [failure, came] = with_failing_allocation(n, [&] { verify_bundle_identity(bundle, package); });
        if (!came) break;
        ASSERT_TRUE(failure) << n;
        const std::vector<std::string> chain = chain_of(failure);
        if (chain == in_context)
            ++read_failures;
        else
            EXPECT_EQ(chain, std::vector<std::string>{"std::bad_alloc"}) << n;
    }
    EXPECT_GT(read_failures, 0);

    for (std::uint64_t n = 0;; ++n) {
        std::optional<std::string> version;
        const auto [failure, came] = with_failing_allocation(n, [&] { version = bundle_version(bundle); });
        if (!came) {
            EXPECT_EQ(version, "1.0.0 (a long version text)");
            break;
        }
        EXPECT_FALSE(failure) << n;
        EXPECT_TRUE(!version || *version == "1.0.0 (a long version text)") << n;
    }
}

}  // namespace
}  // namespace qsp
