import { afterEach, describe, expect, it, vi } from "vitest";
import {
  actionLabel,
  applyTheme,
  formatBytes,
  formatCachedAt,
  formatDateTime,
  formatReleaseDate,
  iconLetter,
  primaryActionFor,
  readDismissedUpdate,
  writeDismissedUpdate,
} from "./format";

afterEach(() => {
  vi.restoreAllMocks();
  window.localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1280, "1.3 KB"],
    [1536, "1.5 KB"],
    [10239, "10.0 KB"],
    [10240, "10 KB"],
    [15360, "15 KB"],
    [1048576, "1.0 MB"],
    [5.25 * 1024 * 1024, "5.3 MB"],
    [3 * 1024 ** 3, "3.0 GB"],
    [2048 * 1024 ** 3, "2048 GB"],
  ])("%d bytes is %s", (count, text) => {
    expect(formatBytes(count)).toBe(text);
  });
});

describe("iconLetter", () => {
  it.each([
    ["Glow", "G"],
    ["  blur tools", "B"],
    ["\tñandu", "Ñ"],
    ["ß-effect", "SS"],
    ["𝒳 ray", "𝒳"],
    ["", "?"],
    ["   \n", "?"],
  ])("%j gives %j", (name, letter) => {
    expect(iconLetter(name)).toBe(letter);
  });
});

describe("labels", () => {
  it.each([
    ["install", "Install"],
    ["update", "Update"],
    ["reinstall", "Reinstall"],
    ["downgrade", "Downgrade"],
    ["adopt", "Adopt"],
    ["uninstall", "Remove"],
    ["Uninstall", "Uninstall"],
    ["purge", "purge"],
    ["toString", "toString"],
  ])("actionLabel(%j) is %j", (word, label) => {
    expect(actionLabel(word)).toBe(label);
  });

  it.each([
    ["notInstalled", { action: "install", label: "Install" }],
    ["updateAvailable", { action: "update", label: "Update" }],
    ["upToDate", { action: "reinstall", label: "Reinstall" }],
    ["unmanaged", { action: "adopt", label: "Adopt" }],
    ["catalogBehind", null],
    ["somethingNew", null],
    ["constructor", null],
  ])("primaryActionFor(%j)", (state, expected) => {
    expect(primaryActionFor(state)).toEqual(expected);
  });
});

describe("dates", () => {
  const medium = (d: Date, time: boolean) =>
    new Intl.DateTimeFormat(undefined, time ? { dateStyle: "medium", timeStyle: "short" } : { dateStyle: "medium" }).format(d);

  it("formatDateTime formats a time and keeps text that is no time", () => {
    expect(formatDateTime("2026-03-01T10:15:00+00:00")).toBe(medium(new Date("2026-03-01T10:15:00Z"), true));
    expect(formatDateTime("yesterday-ish")).toBe("yesterday-ish");
  });

  it("formatReleaseDate takes a date-only text as midnight UTC", () => {
    expect(formatReleaseDate("2025-03-01")).toBe(medium(new Date(Date.UTC(2025, 2, 1)), false));
    expect(formatReleaseDate(null)).toBeNull();
    expect(formatReleaseDate("")).toBeNull();
    expect(formatReleaseDate("soon")).toBeNull();
  });

  it("formatCachedAt completes the offline sentence", () => {
    expect(formatCachedAt(null)).toBe("earlier");
    expect(formatCachedAt("")).toBe("earlier");
    expect(formatCachedAt("last week")).toBe("last week");
    expect(formatCachedAt("2026-01-02T03:04:05+00:00")).toBe(medium(new Date("2026-01-02T03:04:05Z"), true));
  });
});

describe("applyTheme", () => {
  it("sets or removes data-theme on the root element", () => {
    applyTheme("dark");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    applyTheme("light");
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    applyTheme("system");
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
  });
});

describe("dismissed update", () => {
  it("reads what was written and null when nothing is stored", () => {
    expect(readDismissedUpdate()).toBeNull();
    writeDismissedUpdate("0.6.0");
    expect(window.localStorage.getItem("dismissedAppUpdate")).toBe("0.6.0");
    expect(readDismissedUpdate()).toBe("0.6.0");
  });

  it("gives null when storage throws and ignores a throwing write", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    expect(readDismissedUpdate()).toBeNull();
    expect(() => writeDismissedUpdate("0.6.0")).not.toThrow();
  });
});
