// The page's permissions: which calls reach which road, and the opener's
// address scope.
#include <gtest/gtest.h>

#include "app/app_permissions.hpp"

namespace qsp {
namespace {

// Known plugin commands are looked up in the table and come out Allowed or NotAllowed. Any name
// the table does not know goes to Dispatch, including one that differs only in letter case.
TEST(Permissions, CallsAreRouted) {
    struct Case {
        const char* command;
        const char* window;
        bool local;
        CallRoute route;
    };
    const Case cases[] = {
        {"event.listen", "main", true, CallRoute::Allowed},
        {"event.unlisten", "main", true, CallRoute::Allowed},
        {"event.emit", "main", true, CallRoute::Allowed},
        {"event.emit_to", "main", true, CallRoute::Allowed},
        {"opener.open_url", "main", true, CallRoute::Allowed},
        {"opener.reveal_item_in_dir", "main", true, CallRoute::Allowed},
        {"opener.open_path", "main", true, CallRoute::NotAllowed},
        {"updater.check", "main", true, CallRoute::NotAllowed},
        {"updater.download", "main", true, CallRoute::NotAllowed},
        {"updater.install", "main", true, CallRoute::NotAllowed},
        {"updater.download_and_install", "main", true, CallRoute::NotAllowed},
        // Only the window "main", exactly, and only local pages.
        {"event.listen", "other", true, CallRoute::NotAllowed},
        {"event.listen", "Main", true, CallRoute::NotAllowed},
        {"event.listen", "main*", true, CallRoute::NotAllowed},
        {"opener.open_url", "main", false, CallRoute::NotAllowed},
        // The program's own commands skip the table, also misspelled ones
        // (the dispatcher refuses those).
        {"dashboard_state", "main", true, CallRoute::Dispatch},
        {"install_app_update", "main", true, CallRoute::Dispatch},
        {"Dashboard_state", "main", true, CallRoute::Dispatch},
        {"event.Listen", "main", true, CallRoute::Dispatch},
    };
    // Every case is checked against the same default table.
    PermissionTable t = default_permissions();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " from " + c.window);
        EXPECT_EQ(route_call(t, c.command, c.window, c.local), c.route);
    }
}

TEST(Permissions, OpenerScope) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://quelmsadrin.com/privacy-policy", true},
        {"http://example.com/", true},
        {"mailto:support@quelmsadrin.com", true},
        {"tel:+15550100", true},
        {"https://", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"HTTPS://example.com/", false},  // patterns are matched exactly
        {" https://example.com/", false},
        {"/usr/bin/xterm", false},
        {"", false},
        {"qsp://localhost/index.html", false},
    };
    PermissionTable t = default_permissions();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(opener_scope_allows(t, c.url), c.allowed);
    }
}

// The deny list is replaced outright. A URL matching it is refused even though the default allow
// patterns would accept it, while other URLs are unaffected.
TEST(Permissions, DenyListWins) {
    PermissionTable t = default_permissions();
    t.opener_deny = {"https://blocked.example/*"};
    EXPECT_FALSE(opener_scope_allows(t, "https://blocked.example/x"));
    EXPECT_TRUE(opener_scope_allows(t, "https://fine.example/x"));
}

// "*" matches any run of characters, including none; every other character must match literally,
// and the pattern must cover the whole text. For example, "a*a*a" matches "aaa" with both stars
// empty.
TEST(Permissions, GlobMatch) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"*", "", true},      {"*", "anything", true}, {"a*", "a", true},        {"a*", "ba", false},
        {"*b", "aab", true},  {"*b", "aba", false},    {"a*b*c", "axbyc", true}, {"a*b*c", "axbyd", false},
        {"abc", "abc", true}, {"abc", "abcd", false},  {"**", "x", true},        {"a*a*a", "aaa", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
    }
}

// The refusal messages have fixed wording with the command or URL appended unchanged.
TEST(Permissions, RefusalTexts) {
    EXPECT_EQ(command_not_allowed_text("opener.open_path"), "Command opener.open_path not allowed");
    EXPECT_EQ(url_not_allowed_text("file:///tmp/x"), "Not allowed to open url file:///tmp/x");
}

}  // namespace
}  // namespace qsp
