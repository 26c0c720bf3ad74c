/*
 * Builds the page-side transport by placing the backend's channel code between a fixed head and
 * body inside one function, so the channel's early return also skips the transport, and its send()
 * is in scope for the body. The body keeps two maps: page-side handler numbers to handlers, and
 * the listener ids that the shell returns to those numbers, so that deliver finds a handler and
 * unlisten drops it. LINK_CLICK_SCRIPT is a separate script that reaches the shell only through
 * window.__QSP_IPC__.
 */
#include "shell/page_scripts.hpp"

namespace qsp {

namespace {

// The transport's head, up to the backend's channel, and the rest of it.
constexpr std::string_view TRANSPORT_HEAD = R"JS((function () {
  "use strict";
  if (window.__QSP_IPC__) return;
)JS";

// For example invoke("x") sends {"cmd":"x","args":{}}; a reply "R42" resolves with 42, "Eno"
// rejects with "no", and an empty or non-string reply rejects. A refused listen deletes its
// handler again. Both globals are defined non-writable and non-configurable, and "__qsp.ready" is
// posted only after deliver exists.
constexpr std::string_view TRANSPORT_BODY = R"JS(
  var handlers = new Map();  // page-side handler number -> handler
  var byId = new Map();      // listener id -> page-side handler number
  var nextHandler = 1;

  function post(cmd, args) {
    return send(JSON.stringify({ cmd: cmd, args: args === undefined ? {} : args }))
      .then(function (reply) {
        if (typeof reply !== "string" || reply.length === 0) {
          throw "invalid reply for command " + cmd;
        }
        if (reply[0] === "R") return JSON.parse(reply.slice(1));
        throw reply.slice(1);
      });
  }

  function invoke(cmd, args) {
    try {
      return post(String(cmd), args);
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function listen(event, handler) {
    var number = nextHandler++;
    handlers.set(number, handler);
    return invoke("event.listen", { event: event, target: { kind: "Any" }, handler: number })
      .then(function (id) {
        byId.set(id, number);
        return id;
      }, function (e) {
        handlers.delete(number);
        throw e;
      });
  }

  function unlisten(event, id) {
    var number = byId.get(id);
    if (number !== undefined) {
      handlers.delete(number);
      byId.delete(id);
    }
    return invoke("event.unlisten", { event: event, id: id }).then(function () {});
  }

  function deliver(number, event, id, payload) {
    var handler = handlers.get(number);
    if (handler) handler({ event: event, id: id, payload: payload });
  }

  Object.defineProperty(window, "__QSP_IPC__", {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten }),
    writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, "__QSP_IPC_DELIVER__", {
    value: deliver, writable: false, configurable: false, enumerable: false
  });
  // The transport is in place: events may now be delivered to this page.
  post("__qsp.ready", {}).catch(function () {});
})();
)JS";

}  // namespace

// The three parts are joined with no separator, so the channel must be complete statements of its
// own; the reserve covers exactly their total length.
std::string transport_script(std::string_view channel) {
    std::string script;
    script.reserve(TRANSPORT_HEAD.size() + channel.size() + TRANSPORT_BODY.size());
    script += TRANSPORT_HEAD;
    script += channel;
    script += TRANSPORT_BODY;
    return script;
}

// Only unprevented left clicks without Meta or Alt are taken; composedPath finds an anchor inside
// a shadow root too. The default is cancelled before the transport is looked for, so without it
// such a click opens nothing.
const char* const LINK_CLICK_SCRIPT = R"JS((function () {
  "use strict";
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = typeof e.composedPath === "function" ? e.composedPath() : [];
    var anchor = null;
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && typeof node.nodeName === "string" && node.nodeName.toUpperCase() === "A") {
        anchor = node;
        break;
      }
    }
    if (!anchor || !anchor.href) return;
    if (!(anchor.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    var url;
    try {
      url = new URL(anchor.href);
    } catch (err) {
      return;
    }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) === -1) return;
    e.preventDefault();
    if (window.__QSP_IPC__) {
      window.__QSP_IPC__.invoke("opener.open_url", { url: url.toString() }).catch(function () {});
    }
  });
})();
)JS";

}  // namespace qsp
