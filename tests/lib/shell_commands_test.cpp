// The shell's own commands without a window: their arguments, their answers,
// the events they route through the listener registry, and the opener's
// refusals. A stand-in for the desktop's default handler notes what the
// opener hands it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_permissions.hpp"
#include "lib/shell_commands.hpp"
#include "shell/event_listeners.hpp"
#include "shell/listener_fixtures.hpp"
#include "support/env_guard.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {

namespace fs = std::filesystem;
using Log = std::vector<std::string>;

// Windows "main" and "other" with ready pages. One log, in order, of the
// answers ("R<json>" or "E<text>") and the deliveries
// ("<window> #<id> h<handler> <event> <payload>").
class ShellCommands : public ::testing::Test {
protected:
    // The delivery callback appends to the same log as the answers, so tests can check their
    // relative order. test::add_main_and_other registers the two windows.
    ShellCommands()
        : listeners([this](const EventDelivery& d) { log.push_back(test::describe(d)); }),
          permissions(default_permissions()) {
        test::add_main_and_other(listeners);
    }

    // Runs one call from the page of `window`; false when no body took it.
    bool run(const std::string& name, const Json& args, const std::string& window = "main") {
        // The resolve side logs "R" plus the JSON; the reject side logs "E" plus the text.
        Responder r{[this](std::string json) { log.push_back("R" + json); },
                    [this](std::string text) { log.push_back("E" + text); }};
        return run_shell_command(ShellCommandCall{name, args, window, listeners, permissions, r});
    }

    // The log since the last look.
    Log take() { return std::exchange(log, {}); }

    // log is declared before listeners, so it is built before, and destroyed after, the registry
    // whose callback writes to it.
    Log log;
    EventListeners listeners;
    PermissionTable permissions;
};

TEST_F(ShellCommands, UnreadableArgumentsGetOneRejection) {
    const std::string event_name = "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
    struct Case {
        const char* command;
        Json args;
        std::string answer;
    };
    // Each malformed set gets exactly one rejection and still counts as handled. Non-object
    // arguments, a non-integer handler or a string id are reported as a missing key. Event names
    // with a space, a dot or a non-ASCII letter, or no characters at all, fail the name rule.
    const Case cases[] = {
        {"event.listen", Json::object(), "invalid args `event` for command `event.listen`: missing required key event"},
        {"event.listen", Json::array({"e", 1}),
         "invalid args `event` for command `event.listen`: missing required key event"},
        {"event.listen", {{"event", 5}}, "invalid args `event` for command `event.listen`: expected a string"},
        {"event.listen",
         {{"event", ""}, {"handler", 1}},
         "invalid args `event` for command `event.listen`: " + event_name},
        {"event.listen",
         {{"event", "a b"}, {"handler", 1}},
         "invalid args `event` for command `event.listen`: " + event_name},
        {"event.listen",
         {{"event", "e"}},
         "invalid args `handler` for command `event.listen`: missing required key handler"},
        {"event.listen",
         {{"event", "e"}, {"handler", 1.5}},
         "invalid args `handler` for command `event.listen`: missing required key handler"},
        {"event.unlisten",
         {{"id", 1}},
         "invalid args `event` for command `event.unlisten`: missing required key event"},
        {"event.unlisten", {{"event", "e"}}, "invalid args `id` for command `event.unlisten`: missing required key id"},
        {"event.unlisten",
         {{"event", "e"}, {"id", "1"}},
         "invalid args `id` for command `event.unlisten`: missing required key id"},
        {"event.emit", {{"payload", 1}}, "invalid args `event` for command `event.emit`: missing required key event"},
        {"event.emit", {{"event", "plugin.progress"}}, "invalid args `event` for command `event.emit`: " + event_name},
        {"event.emit_to",
         {{"event", "e"}},
         "invalid args `target` for command `event.emit_to`: missing required key target"},
        {"event.emit_to",
         {{"event", "é"}, {"target", "main"}},
         "invalid args `event` for command `event.emit_to`: " + event_name},
        {"opener.open_url", Json::object(),
         "invalid args `url` for command `opener.open_url`: missing required key url"},
        {"opener.open_url", {{"url", nullptr}}, "invalid args `url` for command `opener.open_url`: expected a string"},
        {"opener.reveal_item_in_dir", Json::object(),
         "invalid args `paths` for command `opener.reveal_item_in_dir`: missing required key paths"},
        {"opener.reveal_item_in_dir",
         {{"paths", Json::array()}},
         "invalid args `paths` for command `opener.reveal_item_in_dir`: missing required key paths"},
        {"opener.reveal_item_in_dir",
         {{"paths", Json::array({1, nullptr})}},
         "invalid args `paths` for command `opener.reveal_item_in_dir`: missing required key paths"},
        {"opener.reveal_item_in_dir",
         {{"path", 5}},
         "invalid args `paths` for command `opener.reveal_item_in_dir`: missing required key paths"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        EXPECT_TRUE(run(c.command, c.args));
        EXPECT_EQ(take(), Log{"E" + c.answer});
    }
    // Nothing was registered or kept on the way.
    listeners.listen("main", "e", 1);
    listeners.deliver_kept("main", "e");
    EXPECT_TRUE(take().empty());
}

TEST_F(ShellCommands, NamesWithoutABodyAreLeftToTheShell) {
    // Case variants, a trailing space and names with no body return false and log nothing.
    for (const char* name :
         {"event.Listen", "event.listen ", "opener.open_path", "updater.check", "dashboard_state", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(run(name, {{"event", "e"}, {"handler", 1}, {"path", "/"}}));
    }
    EXPECT_TRUE(take().empty());  // not answered: the shell rejects them
}

TEST_F(ShellCommands, ListenAnswersItsIdBeforeTheKeptEventsArrive) {
    // With no listener, emitted events are kept and the emit still answers null.
    EXPECT_TRUE(run("event.emit", {{"event", "plugin-progress"}, {"payload", {{"phase", "preparing"}}}}));
    EXPECT_TRUE(run("event.emit", {{"event", "plugin-progress"}}));
    EXPECT_EQ(take(), (Log{"Rnull", "Rnull"}));  // nobody listens yet: kept

    // The listen answers its id first, then the kept events arrive in emit order. The emit that
    // had no payload is delivered as null.
    EXPECT_TRUE(run("event.listen", {{"event", "plugin-progress"}, {"target", {{"kind", "Any"}}}, {"handler", 7}}));
    EXPECT_EQ(take(),
              (Log{"R1", "main #1 h7 plugin-progress {\"phase\":\"preparing\"}", "main #1 h7 plugin-progress null"}));

    // Ids count across windows, so the second listener, in "other", gets 2. The emit delivers in
    // registration order before answering null.
    EXPECT_TRUE(run("event.listen", {{"event", "plugin-progress"}, {"handler", 8}}, "other"));
    EXPECT_TRUE(run("event.emit", {{"event", "plugin-progress"}, {"payload", Json::array({1, "x"})}}));
    EXPECT_EQ(take(),
              (Log{"R2", "main #1 h7 plugin-progress [1,\"x\"]", "other #2 h8 plugin-progress [1,\"x\"]", "Rnull"}));
}

TEST_F(ShellCommands, EmitToReachesTheWindowsItsTargetNames) {
    run("event.listen", {{"event", "e"}, {"handler", 1}}, "main");
    run("event.listen", {{"event", "e"}, {"handler", 2}}, "other");
    take();
    struct Case {
        Json target;
        Log log;
    };
    // Accepted target shapes are a label string, kind Any, kind WebviewWindow with a label, or a
    // label alone. Labels and kinds match case-sensitively, and any other value reaches no window
    // yet still resolves null.
    const Case cases[] = {
        {"other", {"other #2 h2 e 0", "Rnull"}},
        {{{"kind", "Any"}}, {"main #1 h1 e 0", "other #2 h2 e 0", "Rnull"}},
        {{{"kind", "WebviewWindow"}, {"label", "main"}}, {"main #1 h1 e 0", "Rnull"}},
        {{{"label", "other"}}, {"other #2 h2 e 0", "Rnull"}},
        {"Main", {"Rnull"}},
        {{{"kind", "any"}}, {"Rnull"}},
        {5, {"Rnull"}},
        {nullptr, {"Rnull"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.dump());
        EXPECT_TRUE(run("event.emit_to", {{"event", "e"}, {"target", c.target}, {"payload", 0}}));
        EXPECT_EQ(take(), c.log);
    }
}

TEST_F(ShellCommands, UnlistenStopsDeliveriesOfThatListener) {
    run("event.listen", {{"event", "e"}, {"handler", 1}});
    run("event.listen", {{"event", "e"}, {"handler", 2}});
    take();
    // The event name is not checked here: a wrong one removes nothing.
    EXPECT_TRUE(run("event.unlisten", {{"event", "not an event"}, {"id", 1}}));
    EXPECT_TRUE(run("event.unlisten", {{"event", "e"}, {"id", 1}}, "other"));
    EXPECT_TRUE(run("event.unlisten", {{"event", "e"}, {"id", 1}}));
    EXPECT_EQ(take(), (Log{"Rnull", "Rnull", "Rnull"}));
    run("event.emit", {{"event", "e"}, {"payload", 5}});
    EXPECT_EQ(take(), (Log{"main #2 h2 e 5", "Rnull"}));
}

// A stand-in for the desktop's default handler on PATH: it notes each
// address or folder it is given.
class ShellOpener : public ShellCommands {
protected:
    // Writes an executable xdg-open script into a temporary bin folder that appends its first
    // argument to opened.txt, and puts that folder first on PATH. If PATH is unset, /usr/bin:/bin
    // follows it.
    void SetUp() override {
        dir_ = test::make_temp_dir("opener");
        fs::create_directories(dir_ / "bin");
        test::write_file(dir_ / "bin" / "xdg-open",
                         "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir_ / "opened.txt").string() + "'\n");
        fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        env_.set("PATH", ((dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
    }

    // What the stand-in was given, once it has `count` lines.
    Log opened(std::size_t count) {
        Log lines;
        for (int i = 0; i < 200; ++i) {
            lines.clear();
            std::ifstream in(dir_ / "opened.txt");
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (lines.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    fs::path dir_;
    test::EnvGuard env_;
};

TEST_F(ShellOpener, OpensOnlyAddressesInItsScope) {
    struct Case {
        Json args;
        std::string answer;
    };
    // Only addresses within the permission scope are passed on. "with" may be null, but a program
    // path or false is refused, and so is a file: address.
    const Case cases[] = {
        {{{"url", "https://quelmsadrin.com/license-agreement"}}, "Rnull"},
        {{{"url", "mailto:support@quelmsadrin.com"}, {"with", nullptr}}, "Rnull"},
        {{{"url", "file:///etc/passwd"}}, "ENot allowed to open url file:///etc/passwd"},
        {{{"url", "https://quelmsadrin.com/privacy-policy"}, {"with", "/bin/sh"}},
         "ENot allowed to open url https://quelmsadrin.com/privacy-policy"},
        {{{"url", "https://quelmsadrin.com/x"}, {"with", false}}, "ENot allowed to open url https://quelmsadrin.com/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_TRUE(run("opener.open_url", c.args));
        EXPECT_EQ(take(), Log{c.answer});
    }
    // Exactly the two accepted addresses reached the script.
    EXPECT_EQ(opened(2), (Log{"https://quelmsadrin.com/license-agreement", "mailto:support@quelmsadrin.com"}));
}

TEST_F(ShellOpener, RevealsOnlyAbsolutePathsThatExist) {
    fs::path file = dir_ / "shown" / "a.txt";
    test::write_file(file, "x");
    // A relative path and a path that does not exist are both rejected, each with its own reason.
    EXPECT_TRUE(run("opener.reveal_item_in_dir", {{"path", "shown/a.txt"}}));
    EXPECT_TRUE(run("opener.reveal_item_in_dir", {{"paths", Json::array({(dir_ / "missing").string()})}}));
    EXPECT_EQ(take(), (Log{"EFailed to reveal shown/a.txt: not an absolute local path",
                           "EFailed to reveal " + (dir_ / "missing").string() + ": no such file or folder"}));
    // "paths" wins over "path"; names that are not strings are skipped.
    EXPECT_TRUE(run("opener.reveal_item_in_dir", {{"paths", Json::array({5, file.string()})}, {"path", "relative"}}));
    EXPECT_EQ(take(), Log{"Rnull"});
    // The script receives the folder that contains the file, not the file itself.
    EXPECT_EQ(opened(1), Log{(dir_ / "shown").string()});
}

}  // namespace
}  // namespace qsp
