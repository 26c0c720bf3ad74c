import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Preferences } from "../lib/types";
import { useDeveloperModeGesture } from "./useDeveloperModeGesture";

const off: Preferences = { theme: "system", developerMode: false, developerModeLocked: false };

describe("developer-mode gesture", () => {
  let now = 0;
  beforeEach(() => {
    now = 50_000;
    vi.spyOn(Date, "now").mockImplementation(() => now);
  });
  afterEach(() => vi.restoreAllMocks());

  function gesture(preferences: Preferences | null) {
    const turnOn = vi.fn();
    const hook = renderHook(({ prefs }) => useDeveloperModeGesture(prefs, turnOn), {
      initialProps: { prefs: preferences },
    });
    const clicks = (n: number) => {
      for (let i = 0; i < n; i++) {
        now += 100;
        act(() => hook.result.current());
      }
    };
    return { turnOn, clicks, setPreferences: (prefs: Preferences | null) => hook.rerender({ prefs }) };
  }

  // When turning developer mode on fails, it stays off: one more click must
  // not try again at once, five more must.
  it("counts afresh after it fires", () => {
    const { turnOn, clicks } = gesture(off);
    clicks(5);
    expect(turnOn).toHaveBeenCalledTimes(1);
    clicks(4);
    expect(turnOn).toHaveBeenCalledTimes(1);
    clicks(1);
    expect(turnOn).toHaveBeenCalledTimes(2);
  });

  it("does not count clicks made while it is ignored", () => {
    const { turnOn, clicks, setPreferences } = gesture(null);
    clicks(4);
    setPreferences(off);
    clicks(1);
    setPreferences({ ...off, developerMode: true });
    clicks(3);
    setPreferences(off);
    clicks(3);
    expect(turnOn).not.toHaveBeenCalled();
    clicks(1);
    expect(turnOn).toHaveBeenCalledTimes(1);
  });
});
