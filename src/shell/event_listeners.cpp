/*
 * Tracks, per window label, whether its page is ready or closed and which listeners it registered,
 * and hands each delivery to the deliver_ callback. Events that find no ready listener are queued,
 * with the oldest dropped past a limit, until deliver_kept is called for that event name.
 * page_replaced clears a window's listeners, and listener ids come from one counter shared by all
 * windows.
 */
#include "shell/event_listeners.hpp"

#include <utility>

#include "state/json.hpp"

namespace qsp {

std::string delivery_script(const EventDelivery& d) {
    // The event name goes through Json's dump, while the payload is pasted as written, so it must
    // already be script text such as JSON.
    return "window.__QSP_IPC_DELIVER__ && window.__QSP_IPC_DELIVER__(" + std::to_string(d.handler) + ", " +
           Json(d.event).dump() + ", " + std::to_string(d.id) + ", " + d.payload + ");";
}

EventListeners::EventListeners(Deliver deliver) : deliver_(std::move(deliver)) {}

// try_emplace leaves an existing page's state untouched.
void EventListeners::add_window(const std::string& window) { pages_.try_emplace(window); }

void EventListeners::page_replaced(const std::string& window) {
    // operator[] adds the page if the window was not known.
    Page& page = pages_[window];
    page.ready = false;
    page.listeners.clear();
}

void EventListeners::page_ready(const std::string& window) { pages_[window].ready = true; }

void EventListeners::window_closed(const std::string& window) { pages_[window].closed = true; }

std::vector<std::string> EventListeners::windows() const {
    std::vector<std::string> labels;
    for (const auto& [label, page] : pages_) labels.push_back(label);
    return labels;
}

std::uint64_t EventListeners::listen(const std::string& window, const std::string& event, std::int64_t handler) {
    // Ids are never reused, even across windows.
    std::uint64_t id = next_id_++;
    pages_[window].listeners.push_back(Listener{id, event, handler});
    return id;
}

void EventListeners::deliver_kept(const std::string& window, const std::string& event) {
    std::deque<KeptEvent> keep;
    std::vector<KeptEvent> now;
    // Events under other names stay queued in their order.
    for (KeptEvent& e : kept_) {
        if (e.event == event) {
            now.push_back(std::move(e));
        } else {
            keep.push_back(std::move(e));
        }
    }
    kept_.swap(keep);
    // A copy: a delivery may come back into this registry.
    std::vector<Listener> listeners = pages_[window].listeners;
    for (const KeptEvent& e : now) {
        for (const Listener& l : listeners) {
            if (l.event == e.event) deliver_to(window, l, e.event, e.payload);
        }
    }
}

void EventListeners::unlisten(const std::string& window, const std::string& event, std::int64_t id) {
    auto page = pages_.find(window);
    if (page == pages_.end()) return;
    // Unknown windows are ignored, and the id is compared as signed because the page sends it back
    // that way.
    std::erase_if(page->second.listeners,
                  [&](const Listener& l) { return l.event == event && static_cast<std::int64_t>(l.id) == id; });
}

void EventListeners::emit(const std::string& event, const std::string& payload) {
    emit_to_pages(event, payload, nullptr);
}

void EventListeners::emit_to(const std::string& window, const std::string& event, const std::string& payload) {
    emit_to_pages(event, payload, &window);
}

void EventListeners::emit_to_pages(const std::string& event, const std::string& payload, const std::string* window) {
    // Targets are collected first and delivered afterwards, so a delivery that changes pages_
    // cannot disturb the loop.
    std::vector<std::pair<std::string, Listener>> targets;
    for (const auto& [label, page] : pages_) {
        if (window != nullptr && *window != label) continue;
        // A closed or not-yet-ready page gets nothing even if it has listeners.
        if (page.closed || !page.ready) continue;
        for (const Listener& l : page.listeners) {
            if (l.event == event) targets.emplace_back(label, l);
        }
    }
    if (targets.empty()) {
        // No page is listening yet: keep the event for the first listener.
        kept_.push_back(KeptEvent{event, payload});
        while (kept_.size() > MAX_KEPT_EVENTS) kept_.pop_front();
        return;
    }
    for (const auto& [label, l] : targets) deliver_to(label, l, event, payload);
}

void EventListeners::deliver_to(const std::string& window, const Listener& l, const std::string& event,
                                const std::string& payload) {
    // With no deliver callback set, deliveries are dropped.
    if (deliver_) deliver_(EventDelivery{window, l.id, l.handler, event, payload});
}

}  // namespace qsp
