// Package checks against what only a POSIX file system holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/error.hpp"
#include "installer/package_checks.hpp"
#include "installer/package_fixtures.hpp"
#include "support/errors.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {
namespace fs = std::filesystem;

// A named pipe in place of the Info.plist never blocks the check.
TEST(BundleIdentity, AnInfoPlistThatIsAPipe) {
    fs::path bundle = test::make_temp_dir("id") / "P.ofx.bundle";
    fs::create_directories(bundle / "Contents");
    ASSERT_EQ(::mkfifo((bundle / "Contents/Info.plist").c_str(), 0644), 0);
    EXPECT_EQ(bundle_version(bundle), std::nullopt);
    auto chain = test::chain_of([&] { verify_bundle_identity(bundle, test::bundle_package()); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Failed to read the bundle's Info.plist");
}

}  // namespace
}  // namespace qsp
