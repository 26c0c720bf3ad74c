import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, installFakeIpc, removeFakeIpc } from "../test/fakeIpc";
import {
  applyPluginAction,
  fetchThirdPartyNotices,
  getActivityLog,
  getAppUpdateStatus,
  getDashboardState,
  getPluginVersions,
  getPreferences,
  installAppUpdate,
  openLegalPage,
  openReleaseNotes,
  openSupportEmail,
  setCatalogUrl,
  setChannel,
  setDeveloperMode,
  setTheme,
  subscribeProgress,
  toCommandError,
} from "./bridge";

afterEach(() => {
  removeFakeIpc();
  vi.unstubAllGlobals();
});

describe("toCommandError", () => {
  const full = {
    code: "catalog_unavailable",
    summary: "The catalog could not be loaded.",
    details: "Failed to load the catalog index from x: dns error",
    catalogUrl: "https://example.test/catalog/index.json",
    channel: "beta",
  };
  it.each([
    ["CommandError JSON keeps every member", JSON.stringify(full), full],
    [
      "JSON without extra members is taken as it is",
      '{"summary":"Short."}',
      { summary: "Short." },
    ],
    [
      "plain prose",
      "invalid args `pluginId` for command `plugin_versions`",
      {
        code: "unknown",
        summary: "invalid args `pluginId` for command `plugin_versions`",
        details: "invalid args `pluginId` for command `plugin_versions`",
      },
    ],
    ["a JSON string", '"quoted"', { code: "unknown", summary: '"quoted"', details: '"quoted"' }],
    ["a JSON number", "42", { code: "unknown", summary: "42", details: "42" }],
    ["JSON null", "null", { code: "unknown", summary: "null", details: "null" }],
    [
      "an object whose summary is a number",
      '{"summary":3}',
      { code: "unknown", summary: '{"summary":3}', details: '{"summary":3}' },
    ],
    ["empty text", "", { code: "unknown", summary: "", details: "" }],
  ])("%s", (_name, value, expected) => {
    expect(toCommandError(value)).toEqual(expected);
  });

  it.each([
    [new TypeError("boom"), "TypeError: boom"],
    [undefined, "undefined"],
    [17, "17"],
  ])("a non-text value %# gives the generic summary", (value, details) => {
    expect(toCommandError(value)).toEqual({ code: "unknown", summary: "Something went wrong.", details });
  });
});

describe("command wrappers", () => {
  it.each([
    ["getDashboardState", () => getDashboardState(), "dashboard_state", {}],
    ["getActivityLog", () => getActivityLog(), "activity_log", {}],
    ["applyPluginAction without version", () => applyPluginAction("p", "install"), "apply_plugin_action", { pluginId: "p", action: "install", version: null }],
    ["applyPluginAction with null", () => applyPluginAction("p", "install", null), "apply_plugin_action", { pluginId: "p", action: "install", version: null }],
    ["applyPluginAction with a version", () => applyPluginAction("p", "downgrade", "1.0.0"), "apply_plugin_action", { pluginId: "p", action: "downgrade", version: "1.0.0" }],
    ["getPluginVersions", () => getPluginVersions("p"), "plugin_versions", { pluginId: "p" }],
    ["getAppUpdateStatus", () => getAppUpdateStatus(), "app_update_status", {}],
    ["installAppUpdate", () => installAppUpdate(), "install_app_update", {}],
    ["openReleaseNotes", () => openReleaseNotes("p"), "open_release_notes", { pluginId: "p" }],
    ["setCatalogUrl", () => setCatalogUrl(" https://x "), "set_catalog_url", { url: " https://x " }],
    ["setCatalogUrl null", () => setCatalogUrl(null), "set_catalog_url", { url: null }],
    ["setChannel", () => setChannel("beta"), "set_channel", { channel: "beta" }],
    ["getPreferences", () => getPreferences(), "preferences", {}],
    ["setTheme", () => setTheme("dark"), "set_theme", { theme: "dark" }],
    ["setDeveloperMode", () => setDeveloperMode(true), "set_developer_mode", { enabled: true }],
  ])("%s sends exactly its arguments", async (_name, call, cmd, args) => {
    const ipc = installFakeIpc({ [cmd]: () => null });
    await call();
    expect(ipc.calls).toEqual([{ cmd, args }]);
  });

  it("passes the reply through", async () => {
    installFakeIpc({ plugin_versions: () => [{ version: "1.0.0" }] });
    await expect(getPluginVersions("p")).resolves.toEqual([{ version: "1.0.0" }]);
  });

  it("drops the reply of open_release_notes", async () => {
    installFakeIpc({ open_release_notes: () => "ignored" });
    await expect(openReleaseNotes("p")).resolves.toBeUndefined();
  });

  it("fails with the converted CommandError", async () => {
    const error = { code: "catalog_offline", summary: "Paused.", details: "This version list is paused until the catalog loads" };
    installFakeIpc({
      plugin_versions: () => {
        throw JSON.stringify(error);
      },
    });
    await expect(getPluginVersions("p")).rejects.toEqual(error);
  });

  it("converts a missing bridge into a CommandError", async () => {
    removeFakeIpc();
    await expect(getDashboardState()).rejects.toMatchObject({ code: "unknown", summary: "Something went wrong." });
  });

  it("turns a failing update check into an unavailable status", async () => {
    installFakeIpc({
      app_update_status: () => {
        throw "no route";
      },
      install_app_update: () => {
        throw new Error("gone");
      },
    });
    await expect(getAppUpdateStatus()).resolves.toEqual({ status: "unavailable", message: "no route" });
    await expect(installAppUpdate()).resolves.toEqual({ installed: false, message: "Something went wrong." });
  });

  it("lets a failing preferences call through unconverted", async () => {
    const raw = { weird: true };
    installFakeIpc({
      preferences: () => {
        throw raw;
      },
    });
    await expect(getPreferences()).rejects.toBe(raw);
  });
});

describe("subscribeProgress", () => {
  it("delivers payloads until unlisten starts, then tells the shell", async () => {
    const ipc = installFakeIpc();
    const seen: unknown[] = [];
    const unlisten = await subscribeProgress((e) => seen.push(e));
    expect(ipc.callsOf("event.listen")).toEqual([{ event: "plugin-progress" }]);

    const event = { pluginId: "p", phase: "verifying", bytesReceived: null, bytesTotal: null };
    ipc.emit("plugin-progress", event);
    ipc.emit("other-event", { pluginId: "x" });
    expect(seen).toEqual([event]);

    const hold = deferred<null>();
    ipc.handlers["event.unlisten"] = () => hold.promise;
    const done = unlisten();
    ipc.emit("plugin-progress", event);
    expect(seen).toHaveLength(1);
    hold.resolve(null);
    await done;
    expect(ipc.callsOf("event.unlisten")).toEqual([{ event: "plugin-progress", id: 1 }]);
  });

  it("does not catch a failing listen call", async () => {
    const ipc = installFakeIpc();
    ipc.listen = () => Promise.reject("not allowed");
    await expect(subscribeProgress(() => {})).rejects.toBe("not allowed");
  });
});

describe("opener", () => {
  it("opens the support address and the legal pages", async () => {
    const ipc = installFakeIpc({ "opener.open_url": () => null });
    await openSupportEmail();
    await openLegalPage("license");
    await openLegalPage("privacy");
    expect(ipc.callsOf("opener.open_url")).toEqual([
      { url: "mailto:support@quelmsadrin.com" },
      { url: "https://quelmsadrin.com/license-agreement" },
      { url: "https://quelmsadrin.com/privacy-policy" },
    ]);
  });

  it("fails with the opener's refusal unconverted", async () => {
    installFakeIpc({
      "opener.open_url": () => {
        throw "Not allowed to open url mailto:support@quelmsadrin.com";
      },
    });
    await expect(openSupportEmail()).rejects.toBe("Not allowed to open url mailto:support@quelmsadrin.com");
  });
});

describe("fetchThirdPartyNotices", () => {
  it.each([
    ["plain text, untrimmed", () => new Response("  MIT\nfoo\n", { status: 200 }), "  MIT\nfoo\n"],
    ["an empty file", () => new Response("", { status: 200 }), ""],
    ["an HTML page in its place", () => new Response("\n  <!doctype html><html></html>", { status: 200 }), null],
    ["a 404", () => new Response("missing", { status: 404 }), null],
    ["no response", () => Promise.reject(new TypeError("Failed to fetch")), null],
  ])("%s", async (_name, respond, expected) => {
    const fetchMock = vi.fn(async () => respond());
    vi.stubGlobal("fetch", fetchMock);
    await expect(fetchThirdPartyNotices()).resolves.toBe(expected);
    expect(fetchMock).toHaveBeenCalledWith("/third-party-notices.txt");
  });
});
