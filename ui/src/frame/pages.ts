// The three pages of the window and the tab bar that chooses between them.

export type PageId = "plugins" | "activity" | "settings";

/** The tab bar, in order. */
export const PAGES: { id: PageId; label: string }[] = [
  { id: "plugins", label: "Plugins" },
  { id: "activity", label: "Activity" },
  { id: "settings", label: "Settings" },
];
