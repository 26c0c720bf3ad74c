// Records that cross between the page and the core, as the page reads them.

export type Channel = "stable" | "beta";
export type Theme = "system" | "light" | "dark";

export interface CommandError {
  code: string;
  summary: string;
  details: string;
  catalogUrl?: string;
  channel?: Channel;
}

export interface ManagerInfo {
  appVersion: string;
  platform: string;
  arch: string;
  catalogUrl?: string | null;
}

export type PluginState =
  | "notInstalled"
  | "upToDate"
  | "updateAvailable"
  | "unmanaged"
  | "catalogBehind";

export interface PluginView {
  pluginId: string;
  displayName: string;
  summary: string | null;
  iconUrl: string | null;
  availableVersion: string;
  installedVersion: string | null;
  releaseNotesUrl: string | null;
  releaseNotes: string[];
  installed: boolean;
  managed: boolean;
  state: PluginState | string;
}

export interface DashboardState {
  manager: ManagerInfo;
  catalogSource: string;
  channel: Channel;
  plugins: PluginView[];
  catalogOffline: boolean;
  catalogCachedAt: string | null;
}

export type VersionRelation = "notInstalled" | "newer" | "installed" | "older";

export interface VersionEntry {
  version: string;
  releaseDate: string | null;
  releaseNotes: string[];
  isCurrent: boolean;
  relation: VersionRelation;
}

export type PluginAction =
  | "install"
  | "update"
  | "reinstall"
  | "downgrade"
  | "adopt"
  | "uninstall";

export interface ActionResult {
  pluginId: string;
  action: string;
  version: string;
  message: string;
}

export type ProgressPhase =
  | "preparing"
  | "downloading"
  | "verifying"
  | "extracting"
  | "waitingForAdmin"
  | "installing"
  | "removing";

export interface ProgressEvent {
  pluginId: string;
  phase: ProgressPhase | string;
  bytesReceived: number | null;
  bytesTotal: number | null;
}

export interface ActivityEntry {
  at: string;
  pluginId: string;
  action: string;
  outcome: "succeeded" | "failed" | string;
  version?: string | null;
  summary: string;
  details: string | null;
}

export type AppUpdateStatus =
  | { status: "notConfigured" }
  | { status: "upToDate" }
  | { status: "available"; version: string; notes: string | null }
  | { status: "unavailable"; message: string };

export interface InstallAppUpdateResult {
  installed: boolean;
  message: string;
}

export interface Preferences {
  theme: Theme;
  developerMode: boolean;
  developerModeLocked: boolean;
}
