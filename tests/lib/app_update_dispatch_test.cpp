#include <gtest/gtest.h>

#include <string>

#include "app_update/update_commands.hpp"
#include "lib/call_support.hpp"
#include "support/env_guard.hpp"

namespace qsp {
namespace {

// The built-in feed, reached through a proxy that refuses connections, so no
// request leaves the machine: both commands answer (never reject) with the
// client's text.
TEST(AppUpdateDispatch, CommandsAnswerWithTheFailureText) {
    test::EnvGuard env;
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) env.set(name, "http://127.0.0.1:1");
    for (const char* name : {"NO_PROXY", "no_proxy"}) env.set(name, nullptr);
    const std::string failure = std::string("error sending request for url (") + UPDATE_FEED_URL + ")";

    test::Answer status = test::call_command("app_update_status", Json{{"ignored", 1}});
    ASSERT_TRUE(status.answered);
    EXPECT_TRUE(status.resolved);
    EXPECT_EQ(status.text, to_compact_json(Json{{"status", "unavailable"}, {"message", failure}}));

    test::Answer install = test::call_command("install_app_update");
    ASSERT_TRUE(install.answered);
    EXPECT_TRUE(install.resolved);
    EXPECT_EQ(install.text, to_compact_json(Json{{"installed", false}, {"message", failure}}));
    EXPECT_EQ(install.answers, 1);
}

}  // namespace
}  // namespace qsp
