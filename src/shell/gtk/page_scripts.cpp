// The GTK backend's part of the page-side transport.
#include "shell/gtk/gtk_shell.hpp"

namespace qsp::gtk {

// Every call goes through the "qsp" script message handler, whose
// postMessage gives a promise of the handler's reply.
const char* const TRANSPORT_CHANNEL =
    R"JS(  if (!window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.qsp) {
    return;
  }
  var channel = window.webkit.messageHandlers.qsp;
  function send(text) {
    return channel.postMessage(text);
  }
)JS";

}  // namespace qsp::gtk
