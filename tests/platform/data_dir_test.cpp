/*
 * Tests how data_dir picks the local data folder on Linux. It uses XDG_DATA_HOME when that is
 * absolute, falls back to HOME/.local/share otherwise, and appends the fixed folder name in both
 * cases. When neither variable is usable it throws an Error with no cause. EnvGuard sets variables
 * for one scope, and a nullptr value unsets one.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "platform/data_dir.hpp"
#include "support/env_guard.hpp"

namespace qsp {
namespace {

using test::EnvGuard;

TEST(DataDir, PrefersXdgDataHome) {
    EnvGuard env;
    env.set("XDG_DATA_HOME", "/srv/xdg");
    env.set("HOME", "/home/u");
    EXPECT_EQ(data_dir().native(), "/srv/xdg/Quelm Sadrin Plugins");
}

TEST(DataDir, FallsBackToHomeLocalShare) {
    // Unset, empty and relative values all fall back, so only an absolute XDG_DATA_HOME is used.
    const std::pair<const char*, const char*> xdg_values[] = {
        {"unset", nullptr}, {"empty", ""}, {"relative", "relative/dir"}};
    for (const auto& [label, value] : xdg_values) {
        // A fresh guard on each pass restores the environment before the next value is tried.
        EnvGuard env;
        env.set("XDG_DATA_HOME", value);
        env.set("HOME", "/home/u");
        EXPECT_EQ(data_dir().native(), "/home/u/.local/share/Quelm Sadrin Plugins") << label;
    }
}

TEST(DataDir, FailsWithoutEitherVariable) {
    EnvGuard env;
    env.set("XDG_DATA_HOME", nullptr);
    env.set("HOME", "");  // an empty HOME counts as none
    try {
        data_dir();
        FAIL() << "data_dir succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.full(), "Could not determine the local data directory");
        EXPECT_EQ(e.cause(), nullptr);
    }
}

}  // namespace
}  // namespace qsp
