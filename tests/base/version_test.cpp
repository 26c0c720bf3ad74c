#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "base/version.hpp"

namespace qsp {

// The program's version is written once, in project() of CMakeLists.txt; the
// page's package.json keeps a copy of its own that must say the same.
TEST(AppVersion, ThePageSaysTheProgramsVersion) {
    std::ifstream in(std::string(QSP_SOURCE_DIR) + "/ui/package.json");
    ASSERT_TRUE(in) << "ui/package.json cannot be read";
    const nlohmann::json package = nlohmann::json::parse(in);
    ASSERT_TRUE(package.contains("version") && package["version"].is_string());
    EXPECT_EQ(package["version"].get<std::string>(), APP_VERSION)
        << "change the version in CMakeLists.txt and ui/package.json together";
}

// The self-update compares it with the feed's versions as major.minor.patch.
TEST(AppVersion, IsMajorMinorPatch) {
    EXPECT_TRUE(std::regex_match(std::string(APP_VERSION), std::regex(R"(\d+\.\d+\.\d+)"))) << APP_VERSION;
}

}  // namespace qsp
