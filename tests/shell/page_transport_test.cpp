// The page-side transport as the Windows web view runs it (around its
// window.chrome.webview channel), run by Node against a stand-in of that
// channel: calls go out numbered, replies come back to the call they answer
// in any order, events reach the listening handler until it unlistens.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include "platform/child_process.hpp"
#include "shell/page_scripts.hpp"
#include "shell/windows/transport_channel.hpp"
#include "support/sandbox.hpp"

namespace qsp {
namespace {

// Runs the script given as its argument in a context whose `window` has a
// stand-in of window.chrome.webview, plays the core's side, and prints "ok"
// or the first thing that went wrong.
constexpr const char* HARNESS = R"JS(
"use strict";
const fs = require("fs");
const vm = require("vm");
const script = fs.readFileSync(process.argv[2], "utf8");

const posted = [];
const listeners = [];
let refuse = false;
const window = {
  chrome: { webview: {
    postMessage(text) { if (refuse) throw new Error("gone"); posted.push(text); },
    addEventListener(type, fn) { if (type === "message") listeners.push(fn); },
  } },
};
window.window = window;
const context = vm.createContext(window);
vm.runInContext(script, context);

function reply(data) { for (const fn of listeners) fn({ data: data }); }
function fail(what) { console.log(what); process.exit(1); }
function expect(got, want, what) {
  const g = JSON.stringify(got), w = JSON.stringify(want);
  if (g !== w) fail(what + ": got " + g + ", expected " + w);
}
const tick = () => new Promise((r) => setImmediate(r));

(async () => {
  const ipc = window.__QSP_IPC__;
  if (!ipc) fail("no window.__QSP_IPC__");
  expect(posted, ['1:{"cmd":"__qsp.ready","args":{}}'], "the ready call");
  reply("1:Rnull");

  // Answers and rejections, matched by number in any order.
  const a = ipc.invoke("dashboard_state");
  const b = ipc.invoke("set_theme", { theme: "dark" });
  expect(posted.slice(1), ['2:{"cmd":"dashboard_state","args":{}}',
                           '3:{"cmd":"set_theme","args":{"theme":"dark"}}'], "the calls");
  reply('3:E{"code":"unknown","summary":"no: 1:2"}');
  reply('2:R{"plugins":["Плагины 插件 🎛"]}');
  expect(await a, { plugins: ["Плагины 插件 🎛"] }, "the answer");
  expect(await b.then(() => "resolved", (e) => e), '{"code":"unknown","summary":"no: 1:2"}', "the rejection");

  // What answers no call is passed over: other numbers, other forms, a
  // second answer to the same call.
  const c = ipc.invoke("activity_log", {});
  for (const junk of ["99:R1", ":R1", "R1", "x4:R1", "", 5, null, { data: "4:R1" }, "2:R2"]) reply(junk);
  let settled = false;
  c.then(() => { settled = true; }, () => { settled = true; });
  await tick();
  if (settled) fail("a call was answered by a reply that was not its own");
  reply("4:R[]");
  expect(await c, [], "the call after the junk");
  reply("4:R[1]");

  // A call that cannot go out fails at once.
  refuse = true;
  expect(await ipc.invoke("preferences").then(() => "resolved", (e) => String(e)), "Error: gone", "a refused post");
  refuse = false;

  // Events: the listen call names the handler; deliveries reach it until
  // it unlistens.
  const got = [];
  const listening = ipc.listen("plugin-progress", (e) => got.push(e));
  expect(posted[posted.length - 1],
         '6:{"cmd":"event.listen","args":{"event":"plugin-progress","target":{"kind":"Any"},"handler":1}}',
         "the listen call");
  reply("6:R42");
  const id = await listening;
  expect(id, 42, "the listener id");
  vm.runInContext('window.__QSP_IPC_DELIVER__ && window.__QSP_IPC_DELIVER__(1, "plugin-progress", 42, {"p":1});',
                  context);
  expect(got, [{ event: "plugin-progress", id: 42, payload: { p: 1 } }], "the delivery");
  const stopped = ipc.unlisten("plugin-progress", 42);
  expect(posted[posted.length - 1], '7:{"cmd":"event.unlisten","args":{"event":"plugin-progress","id":42}}',
         "the unlisten call");
  vm.runInContext('window.__QSP_IPC_DELIVER__(1, "plugin-progress", 42, 2);', context);
  expect(got.length, 1, "deliveries after unlisten");
  reply("7:Rnull");
  expect(await stopped, undefined, "unlisten");

  // The transport is put in place once; a second run changes nothing.
  const before = posted.length;
  vm.runInContext(script, context);
  if (window.__QSP_IPC__ !== ipc || posted.length !== before) fail("the transport was put in place twice");
  console.log("ok");
})().catch((e) => fail("threw " + e));
)JS";

// Writes the harness and the page-side transport into a fresh temporary folder and runs them under
// node. The harness plays the core: it answers each numbered call with text of the form
// "<number>:R<json>" or "<number>:E<text>", and it calls the delivery hook for events. It prints
// "ok" and ends with 0 only if every check passed; otherwise it prints the first failure and ends
// with 1.
TEST(PageTransport, WebView2ChannelCarriesCallsRepliesAndEvents) {
    const std::filesystem::path dir = test::make_temp_dir("transport");
    test::write_file(dir / "harness.js", HARNESS);
    // transport_script builds the page script for the WebView2 channel name. The harness runs this
    // same text twice in one context to check that the transport is put in place only once.
    test::write_file(dir / "transport.js", transport_script(win32::TRANSPORT_CHANNEL));
    ChildProcess node = ChildProcess::start("node", {(dir / "harness.js").string(), (dir / "transport.js").string()});
    // Standard error is drained on its own thread while standard output is read here, so neither
    // pipe can fill up and stall node. Its text is only taken into the message when the output
    // check fails.
    std::future<std::string> err =
        std::async(std::launch::async, [pipe = node.take_stderr()]() mutable { return pipe.read_to_end(); });
    ChildPipe out = node.take_stdout();
    // read_to_end returns once node closes its standard output; wait then collects the exit code
    // that the second check compares.
    std::string printed = out.read_to_end();
    int code = node.wait();
    EXPECT_EQ(printed, "ok\n") << err.get();
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qsp
