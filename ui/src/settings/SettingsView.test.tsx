import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Preferences } from "../lib/types";
import { deferred, installFakeIpc, removeFakeIpc } from "../test/fakeIpc";
import { SettingsView, type SettingsViewProps } from "./SettingsView";

afterEach(() => {
  removeFakeIpc();
  vi.unstubAllGlobals();
});

const prefs = (overrides: Partial<Preferences> = {}): Preferences => ({
  theme: "system",
  developerMode: false,
  developerModeLocked: false,
  ...overrides,
});

function renderSettings(props: Partial<SettingsViewProps> = {}) {
  const all: SettingsViewProps = {
    source: "https://downloads.example.test/catalog/index.json",
    disabled: false,
    catalogFailed: false,
    onSave: vi.fn(async () => {}),
    channel: "stable",
    onChannel: vi.fn(async () => {}),
    preferences: prefs(),
    onTheme: vi.fn(),
    onDeveloperMode: vi.fn(),
    ...props,
  };
  const view = render(<SettingsView {...all} />);
  return { ...all, rerender: (more: Partial<SettingsViewProps>) => view.rerender(<SettingsView {...all} {...more} />) };
}

const advanced = () => screen.getByText("Advanced").closest("details")!;

describe("Appearance", () => {
  it("shows the theme and passes a choice on, also while blocked", () => {
    const { onTheme } = renderSettings({ preferences: prefs({ theme: "dark" }), disabled: true });
    const select = screen.getByRole("combobox", { name: "Appearance" }) as HTMLSelectElement;
    expect(select.id).toBe("appearance");
    expect(select.value).toBe("dark");
    expect(select).toBeEnabled();
    expect(Array.from(select.options).map((o) => [o.value, o.text])).toEqual([
      ["system", "System"],
      ["light", "Light"],
      ["dark", "Dark"],
    ]);
    fireEvent.change(select, { target: { value: "light" } });
    expect(onTheme).toHaveBeenCalledWith("light");
    expect(screen.getByRole("region", { name: "Appearance" })).toBeInTheDocument();
  });

  it("is hidden without preferences, and Advanced shows only the channel", () => {
    renderSettings({ preferences: null });
    expect(screen.queryByRole("combobox", { name: "Appearance" })).toBeNull();
    fireEvent.click(screen.getByText("Advanced"));
    expect(screen.getByLabelText("Release channel")).toBeInTheDocument();
    expect(screen.queryByLabelText("Catalog")).toBeNull();
    expect(screen.queryByText("Developer mode")).toBeNull();
  });
});

describe("Advanced", () => {
  it("is hidden with no channel and developer mode off", () => {
    renderSettings({ channel: null });
    expect(screen.queryByText("Advanced")).toBeNull();
  });

  it("opens by itself with developer mode on and the catalog failing, focusing the field", () => {
    renderSettings({
      catalogFailed: true,
      source: "https://bad.example.test/index.json",
      preferences: prefs({ developerMode: true }),
    });
    expect(advanced().open).toBe(true);
    const field = screen.getByLabelText("Catalog");
    expect(field).toHaveValue("https://bad.example.test/index.json");
    expect(field).toHaveFocus();
    expect(field).toHaveAttribute("spellcheck", "false");
    expect(field).toHaveAttribute("placeholder", "https://\u2026 or a path to index.json");
  });

  it("opens when the catalog fails later and never closes by itself", () => {
    const { rerender } = renderSettings({ preferences: prefs({ developerMode: true }) });
    expect(advanced().open).toBe(false);
    rerender({ catalogFailed: true });
    expect(advanced().open).toBe(true);
    rerender({ catalogFailed: false });
    expect(advanced().open).toBe(true);
  });

  it.each([
    ["  https://x.test/index.json  ", "https://x.test/index.json"],
    ["C:\\catalog\\my index.json\n", "C:\\catalog\\my index.json"],
    ["   ", null],
    ["", null],
  ])("Save sends %j as %j", async (typed, sent) => {
    const { onSave } = renderSettings({ preferences: prefs({ developerMode: true }) });
    fireEvent.change(screen.getByLabelText("Catalog"), { target: { value: typed } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Save" }));
    });
    expect(onSave).toHaveBeenCalledWith(sent);
  });

  it("Use default sends null whatever the field holds; the field follows source", async () => {
    const { onSave, rerender } = renderSettings({ preferences: prefs({ developerMode: true }) });
    fireEvent.change(screen.getByLabelText("Catalog"), { target: { value: "typed" } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Use default" }));
    });
    expect(onSave).toHaveBeenCalledWith(null);
    expect(screen.getByLabelText("Catalog")).toHaveValue("typed");
    rerender({ source: null });
    expect(screen.getByLabelText("Catalog")).toHaveValue("");
  });

  it("blocks every Advanced control while a channel change runs, not the theme", async () => {
    const pending = deferred<void>();
    const onChannel = vi.fn(() => pending.promise);
    renderSettings({ onChannel, preferences: prefs({ developerMode: true }) });
    const channel = screen.getByLabelText("Release channel") as HTMLSelectElement;
    fireEvent.change(channel, { target: { value: "beta" } });
    expect(onChannel).toHaveBeenCalledWith("beta");
    expect(channel.value).toBe("stable");
    expect(channel).toBeDisabled();
    expect(screen.getByRole("button", { name: "Saving\u2026" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Use default" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Turn off" })).toBeDisabled();
    expect(screen.getByLabelText("Catalog")).toBeDisabled();
    expect(screen.getByRole("combobox", { name: "Appearance" })).toBeEnabled();
    await act(async () => pending.resolve());
    expect(screen.getByRole("button", { name: "Save" })).toBeEnabled();
  });

  it("blocks the controls while a plugin action runs", () => {
    renderSettings({ disabled: true, preferences: prefs({ developerMode: true }) });
    expect(screen.getByLabelText("Release channel")).toBeDisabled();
    expect(screen.getByRole("button", { name: "Save" })).toBeDisabled();
  });

  it.each([
    [false, "On. The catalog above is in use. Turning it off goes back to the default catalog and keeps the saved one for later.", true],
    [true, "Always on in a development build.", false],
  ])("developer mode locked=%s", (locked, text, turnOff) => {
    const { onDeveloperMode } = renderSettings({ preferences: prefs({ developerMode: true, developerModeLocked: locked }) });
    expect(screen.getByText(text)).toBeInTheDocument();
    const button = screen.queryByRole("button", { name: "Turn off" });
    expect(button !== null).toBe(turnOff);
    if (button) {
      fireEvent.click(button);
      expect(onDeveloperMode).toHaveBeenCalledWith(false);
    }
  });
});

describe("Support and About", () => {
  it("opens the support address and explains a failure", async () => {
    const ipc = installFakeIpc({
      "opener.open_url": () => {
        throw "Not allowed to open url mailto:support@quelmsadrin.com";
      },
    });
    renderSettings();
    expect(screen.getByRole("region", { name: "Support" })).toBeInTheDocument();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "support@quelmsadrin.com" }));
    });
    expect(ipc.callsOf("opener.open_url")).toEqual([{ url: "mailto:support@quelmsadrin.com" }]);
    expect(
      screen.getByText("Could not open your email app. Write to support@quelmsadrin.com from wherever you read email."),
    ).toBeInTheDocument();
    ipc.handlers["opener.open_url"] = () => null;
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "support@quelmsadrin.com" }));
    });
    expect(screen.queryByText(/Could not open your email app/)).toBeNull();
  });

  it("opens the legal pages and shows nothing when one cannot be opened", async () => {
    const ipc = installFakeIpc({
      "opener.open_url": () => {
        throw "refused";
      },
    });
    renderSettings();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Software License Agreement" }));
      fireEvent.click(screen.getByRole("button", { name: "Privacy Policy" }));
    });
    expect(ipc.callsOf("opener.open_url")).toEqual([
      { url: "https://quelmsadrin.com/license-agreement" },
      { url: "https://quelmsadrin.com/privacy-policy" },
    ]);
    expect(screen.getByRole("region", { name: "About" })).toHaveTextContent(
      /^AboutThis app and the plugins it installs are covered by the Software License Agreement\. .* Privacy Policy\.Open-source licenses/,
    );
  });

  it.each([
    ["the notices", new Response("pkg 1.0 (MIT)\n"), "pkg 1.0 (MIT)"],
    ["an HTML page", new Response("<!doctype html>"), "The license list is generated when the app is built, and this build does not have one."],
  ])("loads %s once, on first opening", async (_name, response, shown) => {
    const fetchMock = vi.fn(async () => response);
    vi.stubGlobal("fetch", fetchMock);
    renderSettings();
    const disclosure = screen.getByText("Open-source licenses").closest("details")!;
    expect(disclosure.open).toBe(false);
    expect(fetchMock).not.toHaveBeenCalled();
    const summary = screen.getByText("Open-source licenses");
    fireEvent.click(summary);
    expect(await screen.findByText(shown)).toBeInTheDocument();
    fireEvent.click(summary);
    await waitFor(() => expect(disclosure.open).toBe(false));
    fireEvent.click(summary);
    await waitFor(() => expect(disclosure.open).toBe(true));
    await act(async () => {});
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });
});
