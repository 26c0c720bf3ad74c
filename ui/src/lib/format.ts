// Small helpers shared by the views: dates, sizes, labels, theme and the
// remembered dismissed update.
import { DISMISSED_UPDATE_KEY } from "./bridge";
import type { PluginAction, Theme } from "./types";

function parseTime(text: string): Date | null {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

const dateTimeFormat = () =>
  new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

/** Date and time of an activity entry; text that is no time comes back unchanged. */
export function formatDateTime(text: string): string {
  const date = parseTime(text);
  return date ? dateTimeFormat().format(date) : text;
}

/** The date of a release, or null when there is none or it does not parse. */
export function formatReleaseDate(text: string | null): string | null {
  if (text === null || text === "") return null;
  const date = parseTime(text);
  if (!date) return null;
  return new Intl.DateTimeFormat(undefined, { dateStyle: "medium" }).format(date);
}

/** Completes "Showing the copy saved …" in the offline banner. */
export function formatCachedAt(text: string | null): string {
  if (text === null || text === "") return "earlier";
  const date = parseTime(text);
  return date ? dateTimeFormat().format(date) : text;
}

const BYTE_UNITS = ["B", "KB", "MB", "GB"];

export function formatBytes(count: number): string {
  let value = count;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const decimals = unit === 0 || value >= 10 ? 0 : 1;
  const factor = 10 ** decimals;
  const rounded = Math.floor(value * factor + 0.5) / factor;
  return `${rounded.toFixed(decimals)} ${BYTE_UNITS[unit]}`;
}

/** The letter of a plugin's icon tile. */
export function iconLetter(name: string): string {
  const trimmed = name.trim();
  if (trimmed === "") return "?";
  const first = String.fromCodePoint(trimmed.codePointAt(0)!);
  return first.toLocaleUpperCase();
}

export const ACTION_LABELS: Record<PluginAction, string> = {
  install: "Install",
  update: "Update",
  reinstall: "Reinstall",
  downgrade: "Downgrade",
  adopt: "Adopt",
  uninstall: "Remove",
};

export function actionLabel(action: string): string {
  return Object.prototype.hasOwnProperty.call(ACTION_LABELS, action)
    ? ACTION_LABELS[action as PluginAction]
    : action;
}

export interface PrimaryAction {
  action: PluginAction;
  label: string;
}

const PRIMARY_ACTIONS: Record<string, PluginAction> = {
  notInstalled: "install",
  updateAvailable: "update",
  upToDate: "reinstall",
  unmanaged: "adopt",
};

/** The main button of a plugin in the given state, or null for none. */
export function primaryActionFor(state: string): PrimaryAction | null {
  if (!Object.prototype.hasOwnProperty.call(PRIMARY_ACTIONS, state)) return null;
  const action = PRIMARY_ACTIONS[state];
  return { action, label: ACTION_LABELS[action] };
}

/** "system" follows the computer's setting; the other two force a palette. */
export function applyTheme(theme: Theme | string): void {
  const root = document.documentElement;
  if (theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", theme);
}

export function readDismissedUpdate(): string | null {
  try {
    return window.localStorage.getItem(DISMISSED_UPDATE_KEY);
  } catch {
    return null;
  }
}

export function writeDismissedUpdate(version: string): void {
  try {
    window.localStorage.setItem(DISMISSED_UPDATE_KEY, version);
  } catch {
    // the banner stays hidden for this page's life all the same
  }
}
