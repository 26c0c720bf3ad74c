import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ActionResult } from "../lib/types";
import { deferred, installFakeIpc, removeFakeIpc, type FakeIpc } from "../test/fakeIpc";
import { usePluginAction } from "./usePluginAction";

let ipc: FakeIpc;
beforeEach(() => {
  ipc = installFakeIpc();
});
afterEach(() => removeFakeIpc());

function wiring() {
  return {
    setError: vi.fn(),
    setNotice: vi.fn(),
    loadDashboard: vi.fn(async () => true),
    loadActivity: vi.fn(async () => {}),
  };
}

const progress = (pluginId: string, phase: string) => ({ pluginId, phase, bytesReceived: null, bytesTotal: null });
const result = (pluginId: string): ActionResult => ({ pluginId, action: "install", version: "1.0.0", message: `${pluginId} installed.` });

describe("plugin action slot", () => {
  it("is taken over by a second action and cleared by whichever ends first", async () => {
    const replies = { a: deferred<ActionResult>(), b: deferred<ActionResult>() };
    ipc.handlers.apply_plugin_action = (args) => replies[args.pluginId as "a" | "b"].promise;
    const w = wiring();
    const { result: hook } = renderHook(() => usePluginAction(w));
    await act(async () => {});

    act(() => void hook.current.runPluginAction("a", "install"));
    act(() => void hook.current.runPluginAction("b", "install"));
    expect(hook.current.busyPluginId).toBe("b");
    expect(hook.current.progress).toEqual(progress("b", "preparing"));
    act(() => ipc.emit("plugin-progress", progress("a", "downloading")));
    expect(hook.current.progress).toEqual(progress("b", "preparing"));
    act(() => ipc.emit("plugin-progress", progress("b", "verifying")));
    expect(hook.current.progress).toEqual(progress("b", "verifying"));

    await act(async () => replies.a.resolve(result("a")));
    expect(hook.current.busyPluginId).toBeNull();
    expect(hook.current.progress).toBeNull();
    act(() => ipc.emit("plugin-progress", progress("b", "installing")));
    expect(hook.current.progress).toBeNull();

    await act(async () => replies.b.resolve(result("b")));
    expect(w.setNotice).toHaveBeenLastCalledWith("b installed.");
    expect(w.loadDashboard).toHaveBeenCalledTimes(2);
    expect(w.loadActivity).toHaveBeenCalledTimes(2);
  });

  it("drops a subscription that completes after the page went", async () => {
    const listened = deferred<unknown>();
    ipc.handlers["event.listen"] = () => listened.promise;
    const { unmount } = renderHook(() => usePluginAction(wiring()));
    unmount();
    await act(async () => listened.resolve(null));
    expect(ipc.callsOf("event.unlisten")).toEqual([{ event: "plugin-progress", id: 1 }]);
  });
});
