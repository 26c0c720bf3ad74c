// The road of one page call inside the shell, shared by the window backends:
// which calls are read, and where each goes by the page's permissions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/headless_shell.hpp"
#include "shell/listener_fixtures.hpp"
#include "shell/page_calls.hpp"

namespace qsp {
namespace {

TEST(PageCalls, OnlyPagesOfTheProgramsOriginAreRead) {
    struct Case {
        std::string text;
        bool own_origin;
        std::string refused;  // empty: read
    };
    // Each case gives the raw text, whether it came from a page of the program's own origin, and
    // the refusal it should get. The 200 opening brackets pass the 128-level limit even on the
    // program's own page.
    const Case cases[] = {
        {R"({"cmd":"activity_log","args":{}})", true, ""},
        {R"({"cmd":"activity_log","args":{}})", false, command_not_allowed_text("activity_log")},
        {R"({"cmd":"event.listen"})", false, command_not_allowed_text("event.listen")},
        {"not json", true, "invalid message"},
        {"not json", false, "invalid message"},
        {std::string(200, '['), true, "invalid message: nested deeper than 128 levels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + (c.own_origin ? " (own page)" : " (other page)"));
        PageMessage msg;
        std::string refused;
        // The read succeeds exactly when no refusal is expected, and the refusal text must match
        // as well, so a call that is read leaves it empty.
        EXPECT_EQ(read_page_call(c.text, c.own_origin, msg, refused), c.refused.empty());
        EXPECT_EQ(refused, c.refused);
    }
}

// Routes calls with the program's permissions and notes where each went.
class Road {
public:
    Road() {
        test::add_main_and_other(listeners_);
        // Marking main's page as replaced makes it not ready, so the ready test sees events held
        // back until the page makes PAGE_READY_CALL.
        listeners_.page_replaced("main");  // not ready until it says so
    }

    // Where the call went and its answer: "invoke <name>", "shell <name> in
    // <window>", then " -> R<json>" or " -> E<text>".
    std::string route(const std::string& window, const std::string& cmd, bool handlers_take = true) {
        std::string went;
        std::string answer = "<none>";
        CommandHandler invoke = [&](CommandCall call) {
            // The note would gain "without the app" if the call arrived carrying a shell other
            // than app_.
            went = "invoke " + call.name + (call.shell == app_ ? "" : " without the app");
            if (handlers_take) call.responder.resolve("1");
            // Returning false tells the router the handler did not take the call; the cases then
            // expect a "Command <name> not found" error as the answer.
            return handlers_take;
        };
        ShellCommandHandler shell = [&](const ShellCommandCall& call) {
            went = "shell " + call.name + " in " + call.window;
            if (handlers_take) call.responder.resolve("2");
            return handlers_take;
        };
        Responder responder{[&](std::string json) { answer = "R" + json; },
                            [&](std::string text) { answer = "E" + text; }};
        PageMessage msg;
        msg.cmd = cmd;
        // route_page_call chooses between invoke, the shell handler and a refusal by permissions_.
        // A refusal calls neither handler, so went stays empty and the result starts with "-> ".
        route_page_call(PageCallRoutes{permissions_, listeners_, invoke, shell, app_}, window, msg, responder);
        return (went.empty() ? "" : went + " ") + "-> " + answer;
    }

    EventListeners& listeners() { return listeners_; }
    std::vector<std::string>& delivered() { return delivered_; }

private:
    PermissionTable permissions_ = default_permissions();
    std::vector<std::string> delivered_;
    // Declared after delivered_, so that vector is built before the delivery callback that pushes
    // into it can run.
    EventListeners listeners_{[this](const EventDelivery& d) { delivered_.push_back(test::describe(d)); }};
    std::shared_ptr<Shell> app_ = std::make_shared<HeadlessShell>();
};

TEST(PageCalls, EachCallGoesWhereThePermissionsSay) {
    struct Case {
        const char* window;
        const char* cmd;
        bool handlers_take;
        std::string result;
    };
    // Under the default permissions, activity_log is invoked from either window, while
    // event.listen and opener.open_url reach the shell only from main; opener.open_path and
    // updater.check are refused even there.
    const Case cases[] = {
        {"main", "activity_log", true, "invoke activity_log -> R1"},
        {"other", "activity_log", true, "invoke activity_log -> R1"},
        {"main", "event.listen", true, "shell event.listen in main -> R2"},
        {"main", "opener.open_url", true, "shell opener.open_url in main -> R2"},
        {"other", "event.listen", true, "-> E" + command_not_allowed_text("event.listen")},
        {"main", "opener.open_path", true, "-> E" + command_not_allowed_text("opener.open_path")},
        {"main", "updater.check", true, "-> E" + command_not_allowed_text("updater.check")},
        {"main", "no_such_command", false, "invoke no_such_command -> ECommand no_such_command not found"},
        {"main", "event.emit", false, "shell event.emit in main -> ECommand event.emit not found"},
    };
    Road road;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + c.cmd);
        EXPECT_EQ(road.route(c.window, c.cmd, c.handlers_take), c.result);
    }
}

TEST(PageCalls, TheTransportsReadyCallOpensThePageToEvents) {
    Road road;
    road.listeners().listen("main", "e", 5);
    // Emitted while main is not ready, so listener 1 with handler 5 receives nothing from this
    // emit.
    road.listeners().emit("e", "1");
    EXPECT_TRUE(road.delivered().empty());
    // The ready call is answered with null by the routing itself; neither handler runs, so no
    // destination is noted.
    EXPECT_EQ(road.route("main", PAGE_READY_CALL), "-> Rnull");
    road.listeners().emit("e", "2");
    ASSERT_EQ(road.delivered().size(), 1u);
    EXPECT_EQ(road.delivered()[0], "main #1 h5 e 2");
}

}  // namespace
}  // namespace qsp
