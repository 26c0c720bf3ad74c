/*
 * Checks the mapping between PluginAction values and their words in both directions.
 * parse_plugin_action returns the action for an exact word and nullopt for anything else, and
 * to_word gives the word back.
 */
#include "state/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qsp {
namespace {

TEST(PluginActionWords, EachWordNamesItsActionAndBack) {
    // The table lists each of the six actions once, so the loop checks both directions for every
    // action.
    const std::pair<const char*, PluginAction> table[] = {
        {"install", PluginAction::Install},     {"update", PluginAction::Update},
        {"reinstall", PluginAction::Reinstall}, {"downgrade", PluginAction::Downgrade},
        {"adopt", PluginAction::Adopt},         {"uninstall", PluginAction::Uninstall},
    };
    for (const auto& [word, action] : table) {
        EXPECT_EQ(parse_plugin_action(word), action) << word;
        EXPECT_STREQ(to_word(action), word);
    }
}

// Matched byte for byte: no case folding, no trimming, nothing after a NUL
// ignored.
TEST(PluginActionWords, NearMissesNameNoAction) {
    // The last two strings are built with an explicit length, so they keep the NUL and any bytes
    // after it. For example, "uninstall" plus a NUL is ten bytes and must not match.
    const std::vector<std::string> words = {"Downgrade",
                                            "Update",
                                            "INSTALL",
                                            " install",
                                            "install ",
                                            "adopt\n",
                                            "remove",
                                            "",
                                            std::string("uninstall\0", 10),
                                            std::string("install\0x", 9)};
    for (const std::string& word : words) EXPECT_EQ(parse_plugin_action(word), std::nullopt) << word;
}

}  // namespace
}  // namespace qsp
