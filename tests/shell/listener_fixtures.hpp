// Shared by the tests that watch what the listener registry delivers.
#pragma once

#include <string>

#include "shell/event_listeners.hpp"

namespace qsp::test {

// A delivery as "<window> #<id> h<handler> <event> <payload>".
inline std::string describe(const EventDelivery& d) {
    return d.window + " #" + std::to_string(d.id) + " h" + std::to_string(d.handler) + " " + d.event + " " + d.payload;
}

// Windows "main" and "other", their pages ready.
inline void add_main_and_other(EventListeners& listeners) {
    for (const char* w : {"main", "other"}) {
        listeners.add_window(w);
        listeners.page_ready(w);
    }
}

}  // namespace qsp::test
