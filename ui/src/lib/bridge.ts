// The page's only way to the core: one wrapper per command, the event
// subscription and the URL opener, over the transport that the desktop
// shell injects as window.__QSP_IPC__ before any page script runs.
import type {
  ActionResult,
  ActivityEntry,
  AppUpdateStatus,
  Channel,
  CommandError,
  DashboardState,
  InstallAppUpdateResult,
  Preferences,
  ProgressEvent,
  Theme,
  VersionEntry,
} from "./types";

export interface ShellEvent {
  payload: unknown;
}

export interface ShellTransport {
  invoke(cmd: string, args: object): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
}

declare global {
  interface Window {
    __QSP_IPC__?: ShellTransport;
  }
}

export const PROGRESS_EVENT = "plugin-progress";
export const DISMISSED_UPDATE_KEY = "dismissedAppUpdate";
export const SUPPORT_EMAIL = "support@quelmsadrin.com";
export const LEGAL_PAGES = {
  license: "https://quelmsadrin.com/license-agreement",
  privacy: "https://quelmsadrin.com/privacy-policy",
} as const;
export type LegalPage = keyof typeof LEGAL_PAGES;

function transport(): ShellTransport {
  const ipc = typeof window === "undefined" ? undefined : window.__QSP_IPC__;
  if (!ipc) {
    throw new Error("The desktop shell bridge is not available");
  }
  return ipc;
}

/** Shell call 1: a command of the core or of the shell; fails with the raw rejection value. */
async function invoke<T>(cmd: string, args: object = {}): Promise<T> {
  return (await transport().invoke(cmd, args)) as T;
}

/**
 * Turns whatever a rejected call gave into a CommandError. Text holding the
 * JSON of an error record is taken as it is; other text becomes both the
 * summary and the details; anything else is an unexpected failure.
 */
export function toCommandError(value: unknown): CommandError {
  if (typeof value === "string") {
    try {
      const parsed: unknown = JSON.parse(value);
      if (
        parsed !== null &&
        typeof parsed === "object" &&
        typeof (parsed as { summary?: unknown }).summary === "string"
      ) {
        return parsed as CommandError;
      }
    } catch {
      // plain prose
    }
    return { code: "unknown", summary: value, details: value };
  }
  return { code: "unknown", summary: "Something went wrong.", details: String(value) };
}

/** Invokes a command and fails with the converted CommandError. */
async function command<T>(cmd: string, args: object = {}): Promise<T> {
  try {
    return await invoke<T>(cmd, args);
  } catch (e) {
    throw toCommandError(e);
  }
}

export function getDashboardState(): Promise<DashboardState> {
  return command<DashboardState>("dashboard_state");
}

export function getActivityLog(): Promise<ActivityEntry[]> {
  return command<ActivityEntry[]>("activity_log");
}

export function applyPluginAction(
  pluginId: string,
  action: string,
  version?: string | null,
): Promise<ActionResult> {
  return command<ActionResult>("apply_plugin_action", {
    pluginId,
    action,
    version: version ?? null,
  });
}

export function getPluginVersions(pluginId: string): Promise<VersionEntry[]> {
  return command<VersionEntry[]>("plugin_versions", { pluginId });
}

export async function getAppUpdateStatus(): Promise<AppUpdateStatus> {
  try {
    return await invoke<AppUpdateStatus>("app_update_status");
  } catch (e) {
    return { status: "unavailable", message: toCommandError(e).summary };
  }
}

export async function installAppUpdate(): Promise<InstallAppUpdateResult> {
  try {
    return await invoke<InstallAppUpdateResult>("install_app_update");
  } catch (e) {
    return { installed: false, message: toCommandError(e).summary };
  }
}

export async function openReleaseNotes(pluginId: string): Promise<void> {
  await command<unknown>("open_release_notes", { pluginId });
}

export async function setCatalogUrl(url: string | null): Promise<void> {
  await command<unknown>("set_catalog_url", { url });
}

export async function setChannel(channel: Channel): Promise<void> {
  await command<unknown>("set_channel", { channel });
}

/** Fails with the rejection value itself, unconverted. */
export function getPreferences(): Promise<Preferences> {
  return invoke<Preferences>("preferences");
}

export async function setTheme(theme: Theme): Promise<void> {
  await command<unknown>("set_theme", { theme });
}

export async function setDeveloperMode(enabled: boolean): Promise<void> {
  await command<unknown>("set_developer_mode", { enabled });
}

export type Unlisten = () => Promise<void>;

/**
 * Passes every "plugin-progress" payload to the handler until the returned
 * unlisten function runs. A failing listen call is not caught.
 */
export async function subscribeProgress(
  handler: (event: ProgressEvent) => void,
): Promise<Unlisten> {
  const ipc = transport();
  let active = true;
  const id = await ipc.listen(PROGRESS_EVENT, (event) => {
    if (active) handler(event.payload as ProgressEvent);
  });
  return () => {
    active = false;
    return ipc.unlisten(PROGRESS_EVENT, id);
  };
}

/** Hands an address to the system's default handler; a refusal fails with the opener's value. */
export async function openExternalUrl(url: string): Promise<void> {
  await invoke<unknown>("opener.open_url", { url });
}

export function openSupportEmail(): Promise<void> {
  return openExternalUrl(`mailto:${SUPPORT_EMAIL}`);
}

export function openLegalPage(kind: LegalPage): Promise<void> {
  return openExternalUrl(LEGAL_PAGES[kind]);
}

/** The open-source notices shipped with the page, or null when this build has none. */
export async function fetchThirdPartyNotices(): Promise<string | null> {
  try {
    const response = await fetch("/third-party-notices.txt");
    if (!response.ok) return null;
    const text = await response.text();
    if (text.trimStart().startsWith("<")) return null;
    return text;
  } catch {
    return null;
  }
}
