// The scripts that every window backend adds to the pages of the program's
// origin, at document start: the page-side transport (window.__QSP_IPC__)
// around the backend's own message channel, and the URL opener's link-click
// script.
#pragma once

#include <string>
#include <string_view>

namespace qsp {

// window.__QSP_IPC__ (invoke, listen, unlisten) and
// window.__QSP_IPC_DELIVER__, through which events arrive (delivery_script).
// Every call goes out as the JSON text {"cmd": name, "args": value} and comes
// back as "R<json>" (resolved with that JSON value) or "E<text>" (rejected
// with that text); once the transport is in place it calls "__qsp.ready".
//
// `channel` is the backend's part, run first: it returns when the web view
// offers no channel, and otherwise defines `function send(text)`, which posts
// one call's text and returns a promise of the reply's text.
std::string transport_script(std::string_view channel);

// Links with target "_blank" (or clicked with Ctrl or Shift) to web, mail
// and phone addresses go to the system's default handler, through the
// opener's "opener.open_url".
extern const char* const LINK_CLICK_SCRIPT;

}  // namespace qsp
