// The listener registry: which page gets which event, what is kept for a
// page that is not listening yet, and what a replaced or closed page loses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "shell/event_listeners.hpp"
#include "shell/listener_fixtures.hpp"

namespace qsp {
namespace {

// Two windows whose pages are ready; every delivery is noted as
// "<window> #<id> h<handler> <event> <payload>".
class Listeners : public ::testing::Test {
protected:
    Listeners() : listeners([this](const EventDelivery& d) { seen.push_back(test::describe(d)); }) {
        test::add_main_and_other(listeners);
    }

    // The deliveries since the last look.
    std::vector<std::string> take() { return std::exchange(seen, {}); }

    std::vector<std::string> seen;
    EventListeners listeners;
};

using Seen = std::vector<std::string>;

TEST_F(Listeners, ReadyPagesGetTheEventsTheyListenTo) {
    EXPECT_EQ(listeners.listen("main", "plugin-progress", 10), 1u);
    EXPECT_EQ(listeners.listen("main", "other-event", 11), 2u);
    EXPECT_EQ(listeners.listen("other", "plugin-progress", 20), 3u);  // ids count over all windows
    EXPECT_EQ(listeners.listen("main", "plugin-progress", 12), 4u);

    listeners.emit("plugin-progress", R"({"phase":"preparing"})");
    EXPECT_EQ(take(), (Seen{"main #1 h10 plugin-progress {\"phase\":\"preparing\"}",
                            "main #4 h12 plugin-progress {\"phase\":\"preparing\"}",
                            "other #3 h20 plugin-progress {\"phase\":\"preparing\"}"}));
    listeners.emit_to("other", "plugin-progress", "1");
    EXPECT_EQ(take(), (Seen{"other #3 h20 plugin-progress 1"}));
    listeners.emit("other-event", "null");
    EXPECT_EQ(take(), (Seen{"main #2 h11 other-event null"}));
    EXPECT_EQ(listeners.windows(), (std::vector<std::string>{"main", "other"}));
}

TEST_F(Listeners, EventsNobodyReceivedWaitForTheirFirstListener) {
    listeners.emit("x", "1");
    listeners.emit("y", "2");
    listeners.emit("x", "3");
    // Sent to one window that does not listen: kept too, for whichever page
    // listens first.
    listeners.emit_to("main", "z", "4");
    EXPECT_TRUE(take().empty());

    std::uint64_t id = listeners.listen("main", "x", 7);
    EXPECT_TRUE(take().empty());  // only once the listen call was answered
    listeners.deliver_kept("main", "x");
    EXPECT_EQ(take(), (Seen{"main #" + std::to_string(id) + " h7 x 1", "main #" + std::to_string(id) + " h7 x 3"}));
    listeners.deliver_kept("main", "x");
    EXPECT_TRUE(take().empty());  // delivered once only

    listeners.listen("other", "z", 8);
    listeners.deliver_kept("other", "z");
    EXPECT_EQ(take(), (Seen{"other #2 h8 z 4"}));  // kept for whoever listens first
    listeners.listen("other", "y", 9);
    listeners.deliver_kept("other", "y");
    EXPECT_EQ(take(), (Seen{"other #3 h9 y 2"}));
}

TEST_F(Listeners, OnlyTheNewestKeptEventsStay) {
    for (std::size_t i = 0; i < MAX_KEPT_EVENTS + 44; ++i) listeners.emit("e", std::to_string(i));
    listeners.listen("main", "e", 1);
    listeners.deliver_kept("main", "e");
    Seen got = take();
    ASSERT_EQ(got.size(), MAX_KEPT_EVENTS);
    EXPECT_EQ(got.front(), "main #1 h1 e 44");
    EXPECT_EQ(got.back(), "main #1 h1 e " + std::to_string(MAX_KEPT_EVENTS + 43));
}

TEST_F(Listeners, APageThatIsNotReadyGetsNothingAndTheEventIsKept) {
    listeners.add_window("late");
    listeners.listen("late", "e", 1);
    listeners.emit("e", "1");
    EXPECT_TRUE(take().empty());
    listeners.page_ready("late");
    listeners.emit("e", "2");
    EXPECT_EQ(take(), (Seen{"late #1 h1 e 2"}));
    listeners.deliver_kept("late", "e");
    EXPECT_EQ(take(), (Seen{"late #1 h1 e 1"}));
}

TEST_F(Listeners, AReplacedPageLosesItsListeners) {
    listeners.listen("main", "e", 1);
    listeners.page_replaced("main");
    listeners.emit("e", "1");
    EXPECT_TRUE(take().empty());
    // The new page listens once its transport is in place.
    listeners.page_ready("main");
    std::uint64_t id = listeners.listen("main", "e", 1);
    EXPECT_EQ(id, 2u);
    listeners.deliver_kept("main", "e");
    EXPECT_EQ(take(), (Seen{"main #2 h1 e 1"}));
}

TEST_F(Listeners, AClosedWindowGetsNothingButStaysATarget) {
    listeners.listen("other", "e", 1);
    listeners.window_closed("other");
    listeners.emit("e", "1");
    listeners.emit_to("other", "e", "2");
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(listeners.windows(), (std::vector<std::string>{"main", "other"}));
    listeners.listen("main", "e", 2);
    listeners.deliver_kept("main", "e");
    EXPECT_EQ(take(), (Seen{"main #2 h2 e 1", "main #2 h2 e 2"}));
}

TEST_F(Listeners, UnlistenRemovesThatListenerOnly) {
    std::uint64_t a = listeners.listen("main", "e", 1);
    std::uint64_t b = listeners.listen("main", "e", 2);
    std::uint64_t c = listeners.listen("other", "e", 3);
    listeners.unlisten("main", "f", static_cast<std::int64_t>(a));     // another event's name
    listeners.unlisten("other", "e", static_cast<std::int64_t>(a));    // another window
    listeners.unlisten("main", "e", 99);                               // no such id
    listeners.unlisten("nowhere", "e", static_cast<std::int64_t>(a));  // no such window
    listeners.emit("e", "0");
    EXPECT_EQ(take().size(), 3u);

    listeners.unlisten("main", "e", static_cast<std::int64_t>(a));
    listeners.emit("e", "1");
    EXPECT_EQ(take(), (Seen{"main #" + std::to_string(b) + " h2 e 1", "other #" + std::to_string(c) + " h3 e 1"}));
}

TEST(DeliveryScript, HandsTheEventToThePageTransport) {
    EXPECT_EQ(delivery_script(EventDelivery{"main", 3, 12, "plugin-progress", R"({"a":[1,"x"]})"}),
              "window.__QSP_IPC_DELIVER__ && window.__QSP_IPC_DELIVER__(12, \"plugin-progress\", 3, "
              "{\"a\":[1,\"x\"]});");
}

}  // namespace
}  // namespace qsp
