import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { formatDateTime } from "../lib/format";
import type { ActivityEntry } from "../lib/types";
import { ActivityView } from "./ActivityView";

const entry = (overrides: Partial<ActivityEntry> = {}): ActivityEntry => ({
  at: "2026-03-01T10:15:00+00:00",
  pluginId: "com.example.glow",
  action: "install",
  outcome: "succeeded",
  version: "1.2.0",
  summary: "Glow 1.2.0 installed.",
  details: null,
  ...overrides,
});

const firstLines = () => Array.from(document.querySelectorAll("li > p:first-child")).map((p) => p.textContent);

describe("ActivityView", () => {
  it.each([
    [null, null, "Loading\u2026"],
    [[], null, "No actions yet."],
    [[entry()], "Could not read the activity log.", "Could not read the activity log."],
  ])("shows one paragraph for %j / %j", (entries, error, text) => {
    render(<ActivityView entries={entries} error={error} />);
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(screen.queryByRole("list")).toBeNull();
  });

  it("lists entries in the reply's order with their first line", () => {
    render(
      <ActivityView
        error={null}
        entries={[
          entry({ action: "uninstall", outcome: "failed", summary: "Close DaVinci Resolve first.", details: "x" }),
          entry({ at: "not a time", action: "Install", pluginId: "com.example.blur" }),
          entry({ action: "purge", outcome: "weird" }),
        ]}
      />,
    );
    const when = formatDateTime("2026-03-01T10:15:00+00:00");
    expect(firstLines()).toEqual([
      `${when} · com.example.glow · Remove · Failed`,
      "not a time · com.example.blur · Install",
      `${when} · com.example.glow · purge`,
    ]);
    expect(screen.getAllByText("com.example.glow")[0]).toHaveClass("font-mono");
  });

  it.each([
    [null, false],
    ["", false],
    ["Glow 1.2.0 installed.", false],
    ["Download failed for https://x: 404", true],
  ])("details %j shows a disclosure: %s", (details, shown) => {
    render(<ActivityView error={null} entries={[entry({ details })]} />);
    expect(screen.queryByText("Details") !== null).toBe(shown);
  });

  it("closes every disclosure when a new entry arrives in front", () => {
    const old = entry({ outcome: "failed", summary: "Something went wrong.", details: "chain: of: causes" });
    const { rerender } = render(<ActivityView error={null} entries={[old]} />);
    const details = document.querySelector("details")!;
    fireEvent.click(screen.getByText("Details"));
    details.open = true;
    rerender(<ActivityView error={null} entries={[entry({ at: "2026-03-02T10:15:00+00:00" }), old]} />);
    expect(document.querySelector("details")!.open).toBe(false);
  });
});
