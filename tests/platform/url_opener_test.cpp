// Revealing a path in the file manager takes absolute local paths only; the
// refusals happen before anything is started.
#include <gtest/gtest.h>

#include <string>

#include "platform/url_opener.hpp"
#include "support/errors.hpp"

namespace qsp {
namespace {

TEST(RevealPath, OnlyAbsoluteLocalPathsAreTaken) {
    struct Case {
        std::string path;
        bool taken;
    };
    const Case cases[] = {
        {"/", true},
        {"/home/user/Plugins/Glow.ofx.bundle", true},
        {"//server/share", true},  // one folder of this computer here
        {"", false},
        {"relative/dir", false},
        {"./x", false},
        {"~/x", false},
        {"C:\\Program Files", false},
        {"\\\\server\\share", false},
        {std::string("/tmp/a\0b", 8), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_absolute_local_path(c.path), c.taken);
    }
}

TEST(RevealPath, RefusedPathsSayWhy) {
    // "." and ".." exist wherever the program runs; they are still refused.
    for (const std::string& path :
         {std::string("."), std::string(".."), std::string("relative/x.txt"), std::string()}) {
        EXPECT_EQ(qsp::test::error_of([&] { reveal_in_file_manager(path); }),
                  "Failed to reveal " + path + ": not an absolute local path");
    }
    EXPECT_EQ(qsp::test::error_of([] { reveal_in_file_manager("/no/such/folder/here"); }),
              "Failed to reveal /no/such/folder/here: no such file or folder");
}

}  // namespace
}  // namespace qsp
