import { describe, expect, it } from "vitest";
import { downloadPercent, versionText } from "./labels";

describe("versionText", () => {
  it.each([
    ["1.2.0", "1.2.0", "1.2.0"],
    [null, "1.2.0", "1.2.0"],
    ["1.0.0", "1.2.0", "1.0.0 \u2192 1.2.0"],
    ["", "1.2.0", ""],
    ["2.0.0", "1.2.0", "2.0.0 \u2192 1.2.0"],
  ])("installed %j, available %j", (installed, available, text) => {
    expect(versionText(installed, available)).toBe(text);
  });
});

describe("downloadPercent", () => {
  it.each([
    [0, 1000, 0],
    [5, 1000, 1],
    [4, 1000, 0],
    [500, 1000, 50],
    [1000, 1000, 100],
    [1500, 1000, 100],
    [29, 200, 15],
    [57, 200, 29],
    [145_000, 1_000_000, 15],
    [1_396_115_884_484_854, 9_007_199_254_740_994, 15],
    [10, null, null],
    [10, 0, null],
  ])("%d of %j is %j", (received, total, percent) => {
    expect(downloadPercent(received, total)).toBe(percent);
  });
});
