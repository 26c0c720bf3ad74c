import { useRef } from "react";
import type { Preferences } from "../lib/types";

export const DEV_MODE_CLICKS = 5;
export const DEV_MODE_WINDOW_MS = 3000;

/**
 * The hidden way to turn developer mode on: DEV_MODE_CLICKS clicks on the
 * footer's version line of which the first and the last lie less than
 * DEV_MODE_WINDOW_MS apart. Clicks count only while the preferences are known
 * and developer mode is off; the gesture never turns it off. Returns the
 * click handler.
 */
export function useDeveloperModeGesture(preferences: Preferences | null, turnOn: () => void): () => void {
  const clicks = useRef<number[]>([]);
  return () => {
    if (preferences === null || preferences.developerMode) return;
    const now = Date.now();
    const recent = [...clicks.current, now].filter((t) => now - t < DEV_MODE_WINDOW_MS);
    clicks.current = recent;
    if (recent.length >= DEV_MODE_CLICKS) {
      clicks.current = [];
      turnOn();
    }
  };
}
