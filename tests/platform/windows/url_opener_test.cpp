// Revealing a path in the file manager takes absolute local paths only: no
// relative path, and no path that would make the system contact another
// computer. The refusals happen before the path reaches any system call.
#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"
#include "platform/url_opener.hpp"

namespace qsp {
namespace {

std::string reveal_error(const std::string& path) {
    try {
        reveal_in_file_manager(path);
    } catch (const Error& e) {
        return e.full();
    }
    return "<no error>";
}

TEST(WindowsRevealPath, OnlyAbsoluteLocalPathsAreTaken) {
    struct Case {
        std::string path;
        bool taken;
    };
    const Case cases[] = {
        {"C:\\", true},
        {"C:/", true},
        {"c:\\Program Files\\Common Files\\OFX\\Plugins\\Glow.ofx.bundle", true},
        {"Z:\\x", true},
        {"", false},
        {"relative\\dir", false},
        {".\\x", false},
        {"..", false},
        {"C:", false},
        {"C:relative", false},
        {"\\Windows", false},
        {"/Windows", false},
        {"\\\\server\\share\\x", false},
        {"//server/share/x", false},
        {"\\\\?\\C:\\x", false},
        {"\\\\.\\pipe\\x", false},
        {"\\\\?\\UNC\\server\\share", false},
        {"1:\\x", false},
        {std::string("C:\\a\0b", 6), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_absolute_local_path(c.path), c.taken);
    }
}

TEST(WindowsRevealPath, RefusedPathsSayWhy) {
    // "." and ".." exist wherever the program runs; they are still refused.
    for (const std::string& path : {std::string("."), std::string(".."), std::string("\\\\server\\share\\x"),
                                    std::string("C:relative"), std::string()}) {
        EXPECT_EQ(reveal_error(path), "Failed to reveal " + path + ": not an absolute local path");
    }
    EXPECT_EQ(reveal_error("C:\\no\\such\\folder\\here"),
              "Failed to reveal C:\\no\\such\\folder\\here: no such file or folder");
}

}  // namespace
}  // namespace qsp
