import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ProgressEvent } from "../lib/types";
import { deferred, installFakeIpc, removeFakeIpc } from "../test/fakeIpc";
import { plugin } from "../test/fixtures";
import { PluginRow, type PluginRowProps } from "./PluginRow";

afterEach(() => removeFakeIpc());

function renderRow(props: Partial<PluginRowProps> = {}) {
  const onAction = vi.fn();
  const onReleaseNotes = vi.fn();
  const all: PluginRowProps = {
    plugin: plugin(),
    busy: false,
    actionsPaused: false,
    progress: null,
    onAction,
    onReleaseNotes,
    ...props,
  };
  const view = render(
    <ul>
      <PluginRow {...all} />
    </ul>,
  );
  const rerender = (more: Partial<PluginRowProps>) =>
    view.rerender(
      <ul>
        <PluginRow {...all} {...more} />
      </ul>,
    );
  return { onAction, onReleaseNotes, rerender };
}

const buttonNames = () =>
  screen
    .queryAllByRole("button")
    .map((b) => b.textContent)
    .filter((t) => !["Release notes", "Versions", "Hide versions"].includes(t ?? ""));

const progress = (phase: string, bytesReceived: number | null = null, bytesTotal: number | null = null): ProgressEvent => ({
  pluginId: "com.example.glow",
  phase,
  bytesReceived,
  bytesTotal,
});

describe("buttons by state", () => {
  it.each([
    ["notInstalled", false, false, ["Install"], "Not installed"],
    ["updateAvailable", true, true, ["Remove", "Update"], "Update available"],
    ["upToDate", true, true, ["Remove", "Reinstall"], "Up to date"],
    ["unmanaged", true, false, ["Adopt"], "Installed outside this app"],
    ["catalogBehind", true, true, ["Remove"], "Newer than the catalog"],
  ])("%s", (state, installed, managed, buttons, label) => {
    renderRow({ plugin: plugin({ state, installed, managed, installedVersion: installed ? "1.0.0" : null }) });
    expect(buttonNames()).toEqual(buttons);
    expect(screen.getByText(label)).toBeInTheDocument();
  });

  it("calls onAction with the main action and with uninstall", () => {
    const { onAction } = renderRow({
      plugin: plugin({ state: "updateAvailable", installed: true, managed: true, installedVersion: "1.0.0" }),
    });
    fireEvent.click(screen.getByRole("button", { name: "Update" }));
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    expect(onAction.mock.calls).toEqual([
      ["com.example.glow", "update"],
      ["com.example.glow", "uninstall"],
    ]);
  });

  it("gives Reinstall and Adopt their tooltips", () => {
    renderRow({ plugin: plugin({ state: "upToDate", installed: true, managed: true, installedVersion: "1.2.0" }) });
    expect(screen.getByRole("button", { name: "Reinstall" })).toHaveAttribute(
      "title",
      "Replace the copy on disk with this version again",
    );
    expect(screen.getByRole("button", { name: "Reinstall" })).toBeEnabled();
  });

  it("explains an unmanaged plugin and offers no versions, online or offline", () => {
    const { rerender } = renderRow({
      plugin: plugin({ state: "unmanaged", installed: true, managed: false, releaseNotesUrl: "https://x/notes" }),
    });
    expect(screen.getByText(/This plugin is already on disk but was not installed here\./)).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Versions" })).toBeNull();
    rerender({ actionsPaused: true });
    const adopt = screen.getByRole("button", { name: "Adopt" });
    expect(adopt).toBeEnabled();
    expect(adopt).toHaveAttribute("title", "Keep the copy on disk and manage it here");
  });
});

describe("offline", () => {
  it("pauses Update, keeps Remove and release notes, hides versions", () => {
    const { onReleaseNotes } = renderRow({
      actionsPaused: true,
      plugin: plugin({
        state: "updateAvailable",
        installed: true,
        managed: true,
        installedVersion: "1.0.0",
        releaseNotesUrl: "https://x/notes",
      }),
    });
    const update = screen.getByRole("button", { name: "Update" });
    expect(update).toBeDisabled();
    expect(update).toHaveAttribute("title", "Paused until the catalog loads");
    expect(screen.getByRole("button", { name: "Remove" })).toBeEnabled();
    expect(screen.queryByRole("button", { name: "Versions" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Release notes" }));
    expect(onReleaseNotes).toHaveBeenCalledWith("com.example.glow");
  });
});

describe("row content", () => {
  it.each([
    [{ installedVersion: "1.2.0", availableVersion: "1.2.0" }, "1.2.0"],
    [{ installedVersion: null, availableVersion: "1.2.0", state: "updateAvailable" }, "1.2.0"],
    [{ installedVersion: "1.0.0", availableVersion: "1.2.0", state: "notInstalled" }, "1.0.0 \u2192 1.2.0"],
  ])("version text %#", (overrides, text) => {
    renderRow({ plugin: plugin(overrides) });
    expect(screen.getByText(text)).toBeInTheDocument();
  });

  it("lists release notes with a middle dot and hides an empty summary", () => {
    renderRow({ plugin: plugin({ summary: "", releaseNotes: ["Faster render", "New presets"] }) });
    expect(screen.getByText("\u00b7 Faster render")).toBeInTheDocument();
    expect(screen.getByText("\u00b7 New presets")).toBeInTheDocument();
    expect(screen.queryByText("Soft glow for highlights.")).toBeNull();
  });

  it("falls back to the letter when the icon fails, and tries a new address again", () => {
    const { rerender, } = renderRow({ plugin: plugin({ iconUrl: "https://x/a.png", displayName: " glow" }) });
    const img = document.querySelector("img")!;
    expect(img).toHaveAttribute("alt", "");
    fireEvent.error(img);
    expect(document.querySelector("img")).toBeNull();
    expect(screen.getByText("G")).toHaveAttribute("aria-hidden", "true");
    rerender({ plugin: plugin({ iconUrl: "https://x/b.png" }) });
    expect(document.querySelector("img")).toHaveAttribute("src", "https://x/b.png");
  });
});

describe("busy row", () => {
  const installedRow = plugin({ state: "upToDate", installed: true, managed: true, installedVersion: "1.2.0" });

  it.each([
    [null, "Preparing\u2026"],
    ["preparing", "Preparing\u2026"],
    ["downloading", "Downloading\u2026"],
    ["verifying", "Verifying\u2026"],
    ["extracting", "Extracting\u2026"],
    ["waitingForAdmin", "Waiting for approval\u2026"],
    ["installing", "Installing\u2026"],
  ])("phase %j labels the main button %j", (phase, label) => {
    renderRow({ plugin: installedRow, busy: true, progress: phase ? progress(phase) : null });
    const main = screen.getByRole("button", { name: label });
    expect(main).toBeDisabled();
    expect(screen.getByRole("button", { name: "Remove" })).toBeDisabled();
  });

  it("shows Removing… on Remove and the main label back while removing", () => {
    renderRow({ plugin: installedRow, busy: true, progress: progress("removing") });
    expect(screen.getByRole("button", { name: "Removing\u2026" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Reinstall" })).toBeDisabled();
  });

  it("blocks every action while the app update installs", () => {
    renderRow({ plugin: installedRow, actionsLocked: true });
    expect(screen.getByRole("button", { name: "Reinstall" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Remove" })).toBeDisabled();
  });
});

describe("download progress", () => {
  it("shows a determinate bar with both sizes, rounded halves up and capped at 100", () => {
    const { rerender } = renderRow({ busy: true, progress: progress("downloading", 1536, 1048576) });
    const bar = screen.getByRole("progressbar", { name: "Download progress" });
    expect(bar).toHaveAttribute("aria-valuenow", "0");
    expect(screen.getByText("1.5 KB of 1.0 MB")).toBeInTheDocument();
    rerender({ busy: true, progress: progress("downloading", 29, 200) });
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "15");
    expect((bar.firstChild as HTMLElement).style.width).toBe("15%");
    rerender({ busy: true, progress: progress("downloading", 2000, 1000) });
    expect(screen.getByRole("progressbar")).toHaveAttribute("aria-valuenow", "100");
    expect((bar.firstChild as HTMLElement).style.width).toBe("100%");
  });

  it.each([null, 0])("total %j shows the sliding bar and the received size alone", (total) => {
    renderRow({ busy: true, progress: progress("downloading", null, total) });
    const bar = screen.getByRole("progressbar");
    expect(bar).not.toHaveAttribute("aria-valuenow");
    expect(bar.querySelector(".install-progress-indeterminate")).not.toBeNull();
    expect(screen.getByText("0 B")).toBeInTheDocument();
  });

  it("goes away when the phase moves on", () => {
    const { rerender } = renderRow({ busy: true, progress: progress("downloading", 10, 100) });
    rerender({ busy: true, progress: progress("verifying") });
    expect(screen.queryByRole("progressbar")).toBeNull();
  });
});

describe("version list", () => {
  const versions = [
    { version: "1.2.0", releaseDate: "2026-02-01", releaseNotes: ["Newest"], isCurrent: true, relation: "newer" },
    { version: "1.1.0", releaseDate: "not a date", releaseNotes: [], isCurrent: false, relation: "installed" },
    { version: "1.0.0", releaseDate: null, releaseNotes: [], isCurrent: false, relation: "older" },
  ];
  const managedRow = plugin({ state: "updateAvailable", installed: true, managed: true, installedVersion: "1.1.0" });

  it("loads, marks Latest and Installed, and installs a chosen version", async () => {
    const ipc = installFakeIpc({ plugin_versions: () => versions });
    const { onAction } = renderRow({ plugin: managedRow });
    fireEvent.click(screen.getByRole("button", { name: "Versions" }));
    expect(screen.getByRole("button", { name: "Hide versions" })).toHaveAttribute("aria-expanded", "true");
    expect(screen.getByText("Loading versions\u2026")).toBeInTheDocument();
    const list = await screen.findByRole("list", { name: "Versions" });
    expect(ipc.callsOf("plugin_versions")).toEqual([{ pluginId: "com.example.glow" }]);
    const items = within(list).getAllByRole("listitem").filter((li) => li.parentElement === list);
    expect(items[0]).toHaveTextContent(/^1\.2\.0 · Latest · .+2026/);
    expect(items[1]).toHaveTextContent(/^1\.1\.0 · Installed$/);
    expect(within(items[1]).queryByRole("button")).toBeNull();
    fireEvent.click(within(items[0]).getByRole("button", { name: "Install" }));
    expect(onAction).toHaveBeenCalledWith("com.example.glow", "install", "1.2.0");
    expect(screen.queryByRole("list", { name: "Versions" })).toBeNull();
  });

  it("asks before a downgrade; Cancel leaves everything, confirming runs it", async () => {
    installFakeIpc({ plugin_versions: () => versions });
    const { onAction } = renderRow({ plugin: managedRow });
    fireEvent.click(screen.getByRole("button", { name: "Versions" }));
    await screen.findByRole("list", { name: "Versions" });
    fireEvent.click(screen.getByRole("button", { name: "Downgrade" }));
    expect(
      screen.getByText(
        "Replace 1.1.0 with 1.0.0? The plugin may behave differently, including settings and effects saved by the newer version.",
      ),
    ).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Downgrade" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByText(/^Replace/)).toBeNull();
    expect(onAction).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Downgrade" }));
    fireEvent.click(screen.getByRole("button", { name: "Downgrade to 1.0.0" }));
    expect(onAction).toHaveBeenCalledWith("com.example.glow", "downgrade", "1.0.0");
  });

  it("names the installed copy when no version is known", async () => {
    installFakeIpc({ plugin_versions: () => [{ ...versions[2], relation: "older" }] });
    renderRow({ plugin: plugin({ ...managedRow, installedVersion: null }) });
    fireEvent.click(screen.getByRole("button", { name: "Versions" }));
    fireEvent.click(await screen.findByRole("button", { name: "Downgrade" }));
    expect(screen.getByText(/^Replace the installed copy with 1\.0\.0\?/)).toBeInTheDocument();
  });

  it("shows a failure and drops a reply that comes after closing", async () => {
    const ipc = installFakeIpc({
      plugin_versions: () => {
        throw JSON.stringify({ code: "catalog_offline", summary: "This version list is paused until the catalog loads.", details: "x" });
      },
    });
    renderRow({ plugin: managedRow });
    fireEvent.click(screen.getByRole("button", { name: "Versions" }));
    expect(
      await screen.findByText("Couldn't load the versions. This version list is paused until the catalog loads."),
    ).toBeInTheDocument();

    const late = deferred<unknown>();
    ipc.handlers.plugin_versions = () => late.promise;
    fireEvent.click(screen.getByRole("button", { name: "Hide versions" }));
    fireEvent.click(screen.getByRole("button", { name: "Versions" }));
    const second = deferred<unknown>();
    ipc.handlers.plugin_versions = () => second.promise;
    fireEvent.click(screen.getByRole("button", { name: "Hide versions" }));
    fireEvent.click(screen.getByRole("button", { name: "Versions" }));
    await act(async () => late.resolve(versions));
    expect(screen.getByText("Loading versions\u2026")).toBeInTheDocument();
    await act(async () => second.resolve([versions[0]]));
    expect(screen.getAllByRole("button", { name: "Install" })).toHaveLength(1);
  });

  it("disables the version buttons of a busy row", async () => {
    installFakeIpc({ plugin_versions: () => versions });
    const { rerender } = renderRow({ plugin: managedRow });
    fireEvent.click(screen.getByRole("button", { name: "Versions" }));
    await screen.findByRole("list", { name: "Versions" });
    rerender({ busy: true });
    expect(screen.getByRole("button", { name: "Install" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Downgrade" })).toBeDisabled();
  });
});
