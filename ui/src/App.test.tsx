import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import type { DashboardState, Preferences } from "./lib/types";
import { deferred, installFakeIpc, removeFakeIpc, type FakeIpc } from "./test/fakeIpc";
import { commandErrorText, dashboard, plugin } from "./test/fixtures";

let ipc: FakeIpc;
let prefs: Preferences;

beforeEach(() => {
  prefs = { theme: "system", developerMode: false, developerModeLocked: false };
  ipc = installFakeIpc({
    dashboard_state: () => dashboard(),
    preferences: () => ({ ...prefs }),
    activity_log: () => [],
    app_update_status: () => ({ status: "upToDate" }),
    apply_plugin_action: (args) => ({
      pluginId: args.pluginId,
      action: args.action,
      version: "1.2.0",
      message: "Glow 1.2.0 installed.",
    }),
    set_theme: () => null,
    set_channel: () => null,
    set_catalog_url: () => null,
    set_developer_mode: (args) => {
      prefs.developerMode = args.enabled as boolean;
      return null;
    },
  });
});

afterEach(() => {
  removeFakeIpc();
  vi.restoreAllMocks();
  window.localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
});

async function start() {
  const view = render(<App />);
  await act(async () => {});
  return view;
}

const tab = (name: string) => within(screen.getByRole("navigation", { name: "Pages" })).getByRole("button", { name });
const errorBox = () => screen.queryByRole("alert");

describe("start-up", () => {
  it("makes its five calls at once and shows an empty page until the dashboard arrives", async () => {
    const reply = deferred<DashboardState>();
    ipc.handlers.dashboard_state = () => reply.promise;
    await start();
    expect(ipc.calls.map((c) => c.cmd)).toEqual([
      "dashboard_state",
      "preferences",
      "activity_log",
      "app_update_status",
      "event.listen",
    ]);
    expect(screen.getByRole("button", { name: "Refreshing\u2026" })).toBeDisabled();
    expect(screen.queryByRole("contentinfo")).toBeNull();
    expect(screen.queryByRole("listitem")).toBeNull();
    expect(tab("Plugins")).toHaveAttribute("aria-current", "page");
    await act(async () => reply.resolve(dashboard()));
    expect(screen.getByRole("heading", { name: "Glow" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Refresh" })).toBeEnabled();
    expect(screen.getByText("Version 0.5.0 · windows x86_64")).toBeInTheDocument();
  });

  it("applies the stored theme", async () => {
    prefs.theme = "dark";
    await start();
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  });

  it("keeps no theme attribute and hides Appearance when preferences fail", async () => {
    ipc.handlers.preferences = () => {
      throw "broken";
    };
    await start();
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
    fireEvent.click(tab("Settings"));
    expect(screen.queryByRole("combobox", { name: "Appearance" })).toBeNull();
  });

  it("shows the empty catalog text", async () => {
    ipc.handlers.dashboard_state = () => dashboard({ plugins: [] });
    await start();
    expect(screen.getByText("No plugins in the catalog yet.")).toBeInTheDocument();
  });

  it("ends the subscription when it goes", async () => {
    const view = await start();
    view.unmount();
    await act(async () => {});
    expect(ipc.callsOf("event.unlisten")).toEqual([{ event: "plugin-progress", id: 1 }]);
  });
});

describe("catalog failures", () => {
  const failure = commandErrorText("The catalog could not be loaded.", {
    catalogUrl: "https://bad.example.test/index.json",
    channel: "beta",
  });

  it("shows Settings with Try again on a first failure, and Plugins after a good retry", async () => {
    ipc.handlers.dashboard_state = () => {
      throw failure;
    };
    await start();
    expect(within(errorBox()!).getByText("The catalog could not be loaded.")).toBeInTheDocument();
    expect(within(errorBox()!).getByText("Details")).toBeInTheDocument();
    expect(tab("Plugins")).toBeDisabled();
    expect(tab("Settings")).toHaveAttribute("aria-current", "page");
    expect(screen.getByRole("region", { name: "Support" })).toBeInTheDocument();
    fireEvent.click(screen.getByText("Advanced"));
    expect((screen.getByRole("combobox", { name: "Release channel" }) as HTMLSelectElement).value).toBe("beta");

    const retry = deferred<DashboardState>();
    ipc.handlers.dashboard_state = () => retry.promise;
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
    expect(tab("Plugins")).toHaveAttribute("aria-current", "page");
    await act(async () => retry.resolve(dashboard()));
    expect(errorBox()).toBeNull();
    expect(screen.getByRole("heading", { name: "Glow" })).toBeInTheDocument();
  });

  it("keeps the list under the error box when a later load fails", async () => {
    await start();
    ipc.handlers.dashboard_state = () => {
      throw failure;
    };
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Refresh" })));
    expect(errorBox()).toHaveTextContent("The catalog could not be loaded.");
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
    expect(screen.getByRole("heading", { name: "Glow" })).toBeInTheDocument();
  });

  it("shows the offline banner and pauses the rows", async () => {
    ipc.handlers.dashboard_state = () => dashboard({ catalogOffline: true, catalogCachedAt: null });
    await start();
    expect(
      screen.getByText(
        "Couldn't load the catalog. Showing the copy saved earlier. Install and update are paused until it loads again. Remove still works.",
      ),
    ).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Install" })).toBeDisabled();
    fireEvent.click(tab("Activity"));
    expect(screen.queryByText(/Couldn't load the catalog/)).toBeNull();
  });
});

describe("plugin actions", () => {
  it("keeps the row busy through the reload, follows its progress only, then shows the message", async () => {
    await start();
    const action = deferred<unknown>();
    ipc.handlers.apply_plugin_action = () => action.promise;
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    expect(ipc.callsOf("apply_plugin_action")).toEqual([
      { pluginId: "com.example.glow", action: "install", version: null },
    ]);
    expect(screen.getByRole("button", { name: "Preparing\u2026" })).toBeDisabled();

    act(() => {
      ipc.emit("plugin-progress", { pluginId: "other", phase: "installing", bytesReceived: null, bytesTotal: null });
    });
    expect(screen.getByRole("button", { name: "Preparing\u2026" })).toBeInTheDocument();
    act(() => {
      ipc.emit("plugin-progress", { pluginId: "com.example.glow", phase: "downloading", bytesReceived: 512, bytesTotal: 2048 });
    });
    expect(screen.getByRole("button", { name: "Downloading\u2026" })).toBeInTheDocument();
    expect(screen.getByText("512 B of 2.0 KB")).toBeInTheDocument();

    const reload = deferred<DashboardState>();
    ipc.handlers.dashboard_state = () => reload.promise;
    const activityBefore = ipc.callsOf("activity_log").length;
    await act(async () => action.resolve({ pluginId: "com.example.glow", action: "install", version: "1.2.0", message: "Glow 1.2.0 installed." }));
    expect(screen.getByText("Glow 1.2.0 installed.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Downloading\u2026" })).toBeDisabled();
    await act(async () =>
      reload.resolve(dashboard({ plugins: [plugin({ state: "upToDate", installed: true, managed: true, installedVersion: "1.2.0" })] })),
    );
    expect(screen.getByRole("button", { name: "Reinstall" })).toBeEnabled();
    expect(ipc.callsOf("activity_log").length).toBe(activityBefore + 1);

    act(() => {
      ipc.emit("plugin-progress", { pluginId: "com.example.glow", phase: "verifying", bytesReceived: null, bytesTotal: null });
    });
    expect(screen.getByRole("button", { name: "Reinstall" })).toBeInTheDocument();
  });

  it("shows a failure in the error box, clears the notice and does not reload", async () => {
    await start();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Install" })));
    expect(screen.getByText("Glow 1.2.0 installed.")).toBeInTheDocument();
    const loads = ipc.callsOf("dashboard_state").length;
    ipc.handlers.apply_plugin_action = () => {
      throw JSON.stringify({ code: "host_running", summary: "Close DaVinci Resolve first.", details: "Close DaVinci Resolve first." });
    };
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Install" })));
    expect(errorBox()).toHaveTextContent("Close DaVinci Resolve first.");
    expect(within(errorBox()!).queryByText("Details")).toBeNull();
    expect(screen.queryByText("Glow 1.2.0 installed.")).toBeNull();
    expect(ipc.callsOf("dashboard_state").length).toBe(loads);
    expect(screen.getByRole("button", { name: "Install" })).toBeEnabled();
  });

  it("reports a failing release-notes call", async () => {
    ipc.handlers.dashboard_state = () => dashboard({ plugins: [plugin({ releaseNotesUrl: "https://x/notes" })] });
    ipc.handlers.open_release_notes = () => {
      throw commandErrorText("Could not open the release notes.");
    };
    await start();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Release notes" })));
    expect(errorBox()).toHaveTextContent("Could not open the release notes.");
  });
});

describe("settings sequences", () => {
  beforeEach(() => {
    prefs.developerMode = true;
  });

  async function saveCatalog(text: string) {
    fireEvent.change(screen.getByRole("textbox", { name: "Catalog" }), { target: { value: text } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Save" })));
  }

  it("stays on Settings when the address is refused", async () => {
    await start();
    fireEvent.click(tab("Settings"));
    fireEvent.click(screen.getByText("Advanced"));
    ipc.handlers.set_catalog_url = () => {
      throw commandErrorText("Could not save the settings.");
    };
    await saveCatalog(" https://new.example.test/index.json ");
    expect(ipc.callsOf("set_catalog_url")).toEqual([{ url: "https://new.example.test/index.json" }]);
    expect(errorBox()).toHaveTextContent("Could not save the settings.");
    expect(tab("Settings")).toHaveAttribute("aria-current", "page");
    expect(screen.getByRole("button", { name: "Save" })).toBeEnabled();
  });

  it("stays on Settings with no dashboard when the new address cannot load, and goes to Plugins when it can", async () => {
    await start();
    fireEvent.click(tab("Settings"));
    fireEvent.click(screen.getByText("Advanced"));
    ipc.handlers.dashboard_state = () => {
      throw commandErrorText("The catalog could not be loaded.", { catalogUrl: "https://new.example.test/index.json" });
    };
    await saveCatalog("https://new.example.test/index.json");
    expect(tab("Plugins")).toBeDisabled();
    expect(screen.getByRole("button", { name: "Try again" })).toBeInTheDocument();
    expect(screen.getByRole("textbox", { name: "Catalog" })).toHaveValue("https://new.example.test/index.json");

    ipc.handlers.dashboard_state = () => dashboard();
    await saveCatalog("https://downloads.example.test/catalog/index.json");
    expect(tab("Plugins")).toHaveAttribute("aria-current", "page");
    expect(screen.getByRole("heading", { name: "Glow" })).toBeInTheDocument();
  });

  it("changes the channel and returns to Plugins", async () => {
    await start();
    fireEvent.click(tab("Settings"));
    fireEvent.click(screen.getByText("Advanced"));
    await act(async () =>
      fireEvent.change(screen.getByRole("combobox", { name: "Release channel" }), { target: { value: "beta" } }),
    );
    expect(ipc.callsOf("set_channel")).toEqual([{ channel: "beta" }]);
    expect(tab("Plugins")).toHaveAttribute("aria-current", "page");
  });

  it("turns developer mode off with a notice and a reload", async () => {
    await start();
    fireEvent.click(tab("Settings"));
    fireEvent.click(screen.getByText("Advanced"));
    const loads = ipc.callsOf("dashboard_state").length;
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Turn off" })));
    expect(ipc.callsOf("set_developer_mode")).toEqual([{ enabled: false }]);
    expect(screen.getByText("Developer mode is off.")).toBeInTheDocument();
    expect(ipc.callsOf("dashboard_state").length).toBe(loads + 1);
    expect(screen.queryByRole("textbox", { name: "Catalog" })).toBeNull();
    expect(tab("Settings")).toHaveAttribute("aria-current", "page");
  });

  it("still shows the notice and reloads when preferences cannot be read back", async () => {
    await start();
    fireEvent.click(tab("Settings"));
    fireEvent.click(screen.getByText("Advanced"));
    ipc.handlers.preferences = () => {
      throw "preferences unavailable";
    };
    const loads = ipc.callsOf("dashboard_state").length;
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Turn off" })));
    expect(screen.getByText("Developer mode is off.")).toBeInTheDocument();
    expect(ipc.callsOf("dashboard_state").length).toBe(loads + 1);
    expect(screen.queryByRole("button", { name: "Turn off" })).toBeNull();
  });

  it("applies a theme before set_theme answers and keeps it when it fails", async () => {
    const answer = deferred<unknown>();
    ipc.handlers.set_theme = () => answer.promise;
    await start();
    fireEvent.click(tab("Settings"));
    fireEvent.change(screen.getByRole("combobox", { name: "Appearance" }), { target: { value: "dark" } });
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(ipc.callsOf("set_theme")).toEqual([{ theme: "dark" }]);
    await act(async () => answer.reject(commandErrorText("Could not save the settings.")));
    expect(errorBox()).toHaveTextContent("Could not save the settings.");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect((screen.getByRole("combobox", { name: "Appearance" }) as HTMLSelectElement).value).toBe("dark");
  });
});

describe("developer-mode gesture", () => {
  let now = 1_000_000;
  beforeEach(() => {
    vi.spyOn(Date, "now").mockImplementation(() => now);
  });

  const click = async (at: number) => {
    now = at;
    await act(async () => fireEvent.click(screen.getByText("Version 0.5.0 · windows x86_64")));
  };

  it("turns developer mode on after five clicks within three seconds", async () => {
    await start();
    for (const t of [0, 500, 1000, 1500]) await click(1_000_000 + t);
    expect(ipc.callsOf("set_developer_mode")).toEqual([]);
    await click(1_002_999);
    expect(ipc.callsOf("set_developer_mode")).toEqual([{ enabled: true }]);
    expect(
      screen.getByText("Developer mode is on. The catalog source is under Settings \u203a Advanced."),
    ).toBeInTheDocument();
    await click(1_003_100);
    expect(ipc.callsOf("set_developer_mode")).toHaveLength(1);
  });

  it("ignores clicks spread wider than three seconds", async () => {
    await start();
    for (const t of [0, 800, 1600, 2400, 3000, 3800, 4600, 5400]) await click(1_000_000 + t);
    expect(ipc.callsOf("set_developer_mode")).toEqual([]);
  });

  it("ignores clicks before the preferences arrived", async () => {
    const pending = deferred<Preferences>();
    ipc.handlers.preferences = () => pending.promise;
    await start();
    for (const t of [0, 100, 200, 300, 400]) await click(1_000_000 + t);
    expect(ipc.callsOf("set_developer_mode")).toEqual([]);
  });
});

describe("app update", () => {
  beforeEach(() => {
    ipc.handlers.app_update_status = () => ({ status: "available", version: "0.6.0", notes: null });
  });

  it("dismisses the banner for that version, keeping the footer offer", async () => {
    const view = await start();
    expect(screen.getByRole("status")).toHaveTextContent("Version 0.6.0 of this app is available.");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("status")).toBeNull();
    expect(window.localStorage.getItem("dismissedAppUpdate")).toBe("0.6.0");
    expect(screen.getByText(/App version 0\.6\.0 is available\./)).toBeInTheDocument();
    view.unmount();

    await start();
    expect(screen.queryByRole("status")).toBeNull();
    ipc.handlers.app_update_status = () => ({ status: "available", version: "0.7.0", notes: null });
    await start();
    expect(screen.getAllByRole("status").at(-1)).toHaveTextContent("Version 0.7.0 of this app is available.");
  });

  it("shows why an update did not install and offers Update again", async () => {
    ipc.handlers.install_app_update = () => ({ installed: false, message: "The signature did not verify." });
    await start();
    await act(async () => fireEvent.click(within(screen.getByRole("status")).getByRole("button", { name: "Update" })));
    expect(ipc.callsOf("install_app_update")).toEqual([{}]);
    expect(within(screen.getByRole("contentinfo")).getByText("The signature did not verify.")).toBeInTheDocument();
    expect(within(screen.getByRole("status")).getByRole("button", { name: "Update" })).toBeEnabled();
  });

  it("blocks plugin actions while the update installs, and Update while an action runs", async () => {
    const install = deferred<unknown>();
    ipc.handlers.install_app_update = () => install.promise;
    await start();
    fireEvent.click(within(screen.getByRole("status")).getByRole("button", { name: "Update" }));
    expect(screen.getAllByRole("button", { name: "Updating\u2026" })).toHaveLength(2);
    expect(screen.getByRole("button", { name: "Install" })).toBeDisabled();
    await act(async () => install.resolve({ installed: false, message: "This version is already current." }));
    expect(screen.getByRole("button", { name: "Install" })).toBeEnabled();

    const action = deferred<unknown>();
    ipc.handlers.apply_plugin_action = () => action.promise;
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    for (const button of screen.getAllByRole("button", { name: "Update" })) expect(button).toBeDisabled();
    await act(async () => action.reject("stopped"));
  });

  it.each([
    [{ status: "unavailable", message: "offline" }, "Could not check for an app update."],
    [{ status: "upToDate" }, null],
    [{ status: "notConfigured" }, null],
  ])("status %j in the footer", async (status, line) => {
    ipc.handlers.app_update_status = () => status;
    ipc.handlers.dashboard_state = () => {
      throw "no catalog";
    };
    await start();
    const footer = screen.queryByRole("contentinfo");
    if (line === null) expect(footer).toBeNull();
    else expect(footer).toHaveTextContent(line);
    expect(screen.queryByText("offline")).toBeNull();
  });
});

describe("activity", () => {
  it("reloads on every page change and shows a failure in place of the list", async () => {
    ipc.handlers.activity_log = () => [
      { at: "2026-03-01T10:15:00+00:00", pluginId: "com.example.glow", action: "install", outcome: "succeeded", version: "1.2.0", summary: "Glow 1.2.0 installed.", details: null },
    ];
    await start();
    expect(ipc.callsOf("activity_log")).toHaveLength(1);
    await act(async () => fireEvent.click(tab("Activity")));
    expect(ipc.callsOf("activity_log")).toHaveLength(2);
    expect(screen.getByText("Glow 1.2.0 installed.")).toBeInTheDocument();
    await act(async () => fireEvent.click(tab("Activity")));
    expect(ipc.callsOf("activity_log")).toHaveLength(2);

    ipc.handlers.activity_log = () => {
      throw JSON.stringify({ code: "activity_log", summary: "Could not read the activity log.", details: "x" });
    };
    await act(async () => fireEvent.click(tab("Settings")));
    await act(async () => fireEvent.click(tab("Activity")));
    expect(screen.getByText("Could not read the activity log.")).toBeInTheDocument();
    expect(screen.queryByText("Glow 1.2.0 installed.")).toBeNull();
    expect(errorBox()).toBeNull();
  });
});
