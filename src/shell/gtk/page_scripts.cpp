// The scripts that the shell adds to every page of the program's origin.
#include "shell/gtk/gtk_shell.hpp"

namespace qsp::gtk {

// window.__QSP_IPC__: invoke, listen, unlisten. Every call goes through the
// "qsp" message handler as a JSON text and comes back as "R<json>" (resolved
// with that JSON value) or "E<text>" (rejected with that text).
const char* const TRANSPORT_SCRIPT = R"JS((function () {
  "use strict";
  if (window.__QSP_IPC__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.qsp) {
    return;
  }
  var channel = window.webkit.messageHandlers.qsp;
  var handlers = new Map();  // page-side handler number -> handler
  var byId = new Map();      // listener id -> page-side handler number
  var nextHandler = 1;

  function post(cmd, args) {
    return channel.postMessage(JSON.stringify({ cmd: cmd, args: args === undefined ? {} : args }))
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

// Links with target "_blank" (or clicked with Ctrl or Shift) to web, mail
// and phone addresses go to the system's default handler.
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

}  // namespace qsp::gtk
