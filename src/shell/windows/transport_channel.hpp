// The web view's part of the page-side transport (see transport_script):
// calls go out through window.chrome.webview.postMessage as
// "<call number>:<call>", and each reply comes back as a posted
// "<call number>:<reply>". Plain text, so that it can be tried in any
// script engine.
#pragma once

namespace qsp::win32 {

inline constexpr const char* TRANSPORT_CHANNEL = R"JS(  if (!window.chrome || !window.chrome.webview) return;
  var webview = window.chrome.webview;
  var waiting = new Map();  // call number -> the resolve of its reply
  var nextCall = 1;
  webview.addEventListener("message", function (e) {
    var text = e.data;
    if (typeof text !== "string") return;
    var colon = text.indexOf(":");
    if (colon < 1) return;
    var number = Number(text.slice(0, colon));
    var resolve = waiting.get(number);
    if (!resolve) return;
    waiting.delete(number);
    resolve(text.slice(colon + 1));
  });
  function send(text) {
    return new Promise(function (resolve) {
      var number = nextCall++;
      waiting.set(number, resolve);
      try {
        webview.postMessage(number + ":" + text);
      } catch (e) {
        waiting.delete(number);
        throw e;
      }
    });
  }
)JS";

}  // namespace qsp::win32
