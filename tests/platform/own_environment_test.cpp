// What the process sets in its environment for itself stays out of the
// programs it starts; what the user set stays theirs and is passed on.
#include "platform/own_environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/child_process.hpp"

namespace qsp {
namespace {

// What a child started through ChildProcess sees of each name ("-" when unset).
std::string seen_by_child(const std::vector<std::string>& names) {
    std::vector<std::string> args = {"-c", R"(for n; do eval "v=\${$n--}"; printf '%s;' "$v"; done)", "sh"};
    args.insert(args.end(), names.begin(), names.end());
    auto child = ChildProcess::start("/bin/sh", args);
    std::string out = child.take_stdout().read_to_end();
    EXPECT_EQ(child.wait(), 0);
    return out;
}

TEST(OwnEnvironment, ChildrenDoNotInheritWhatTheProcessSetForItself) {
    ::unsetenv("QSP_TEST_OWN");
    ::unsetenv("QSP_TEST_OWN_LONGER");
    ::setenv("QSP_TEST_USERS", "mine", 1);
    ::setenv("QSP_TEST_OWN_LONGER", "other", 1);  // shares the first one's name as a prefix

    set_own_environment_variable("QSP_TEST_OWN", "1");
    set_own_environment_variable("QSP_TEST_USERS", "ours");

    // This process sees both, the user's value unchanged.
    EXPECT_STREQ(std::getenv("QSP_TEST_OWN"), "1");
    EXPECT_STREQ(std::getenv("QSP_TEST_USERS"), "mine");
    EXPECT_EQ(seen_by_child({"QSP_TEST_OWN", "QSP_TEST_USERS", "QSP_TEST_OWN_LONGER", "HOME"}),
              "-;mine;other;" + std::string(std::getenv("HOME")) + ";");

    std::vector<char*> env = environment_for_children();
    ASSERT_FALSE(env.empty());
    EXPECT_EQ(env.back(), nullptr);
    for (char* entry : env) {
        if (entry != nullptr) {
            EXPECT_NE(std::string(entry), "QSP_TEST_OWN=1");
        }
    }
}

}  // namespace
}  // namespace qsp
