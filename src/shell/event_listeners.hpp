// Which page listens to which event: the listeners that the pages of the
// shell's windows register, and the delivery of events to them. Neutral:
// a window backend supplies only how a delivery reaches its view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qsp {

// Events kept for a page that is not ready or has no listener for them yet;
// beyond this the oldest go.
inline constexpr std::size_t MAX_KEPT_EVENTS = 256;

// One event for one listener of one window's page.
struct EventDelivery {
    std::string window;        // the label of the window
    std::uint64_t id = 0;      // the listener's id
    std::int64_t handler = 0;  // the page-side handler number
    std::string event;
    std::string payload;  // compact JSON
};

// The script that hands a delivery to the page's transport
// (window.__QSP_IPC_DELIVER__, defined by the transport script of every
// window backend).
std::string delivery_script(const EventDelivery& delivery);

// Used on the event-loop thread only.
class EventListeners {
public:
    using Deliver = std::function<void(const EventDelivery&)>;

    // `deliver` carries one delivery to the window's page.
    explicit EventListeners(Deliver deliver);

    // A window of the shell. Its page starts not ready, without listeners.
    // Calls naming a window not added add it.
    void add_window(const std::string& window);
    // The window's page was replaced (a new load, or a restarted web
    // process): its listeners are dropped and it receives no event until it
    // is ready again.
    void page_replaced(const std::string& window);
    // The page's transport is in place: events may be delivered to it.
    void page_ready(const std::string& window);
    // The window is gone: nothing is delivered to it any more. It stays a
    // window of the shell for emit_to.
    void window_closed(const std::string& window);
    // Every window added, in label order.
    std::vector<std::string> windows() const;

    // Registers a listener of the window's page for `event`; returns its id
    // (ids count up from 1 over all windows).
    std::uint64_t listen(const std::string& window, const std::string& event, std::int64_t handler);
    // Delivers the kept events named `event` to the window's listeners of
    // that name and forgets them; the listen command calls it once it has
    // answered.
    void deliver_kept(const std::string& window, const std::string& event);
    // Removes the window's listener `id` of `event`; nothing when there is
    // none.
    void unlisten(const std::string& window, const std::string& event, std::int64_t id);

    // Delivers to every listener of `event` of every ready page. When none
    // received it, the event is kept for the first listener.
    void emit(const std::string& event, const std::string& payload);
    // The same for the page of one window.
    void emit_to(const std::string& window, const std::string& event, const std::string& payload);

private:
    struct Listener {
        std::uint64_t id;
        std::string event;
        std::int64_t handler;
    };
    struct Page {
        bool ready = false;
        bool closed = false;
        std::vector<Listener> listeners;
    };
    struct KeptEvent {
        std::string event;
        std::string payload;
    };

    void emit_to_pages(const std::string& event, const std::string& payload, const std::string* window);
    void deliver_to(const std::string& window, const Listener& listener, const std::string& event,
                    const std::string& payload);

    Deliver deliver_;
    std::map<std::string, Page, std::less<>> pages_;
    std::deque<KeptEvent> kept_;
    std::uint64_t next_id_ = 1;
};

}  // namespace qsp
