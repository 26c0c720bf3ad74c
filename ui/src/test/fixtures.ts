import type { DashboardState, PluginView } from "../lib/types";

export function plugin(overrides: Partial<PluginView> = {}): PluginView {
  return {
    pluginId: "com.example.glow",
    displayName: "Glow",
    summary: "Soft glow for highlights.",
    iconUrl: null,
    availableVersion: "1.2.0",
    installedVersion: null,
    releaseNotesUrl: null,
    releaseNotes: [],
    installed: false,
    managed: false,
    state: "notInstalled",
    ...overrides,
  };
}

export function dashboard(overrides: Partial<DashboardState> = {}): DashboardState {
  return {
    manager: { appVersion: "0.5.0", platform: "windows", arch: "x86_64", catalogUrl: null },
    catalogSource: "https://downloads.example.test/catalog/index.json",
    channel: "stable",
    plugins: [plugin()],
    catalogOffline: false,
    catalogCachedAt: null,
    ...overrides,
  };
}

export function commandErrorText(summary: string, extra: Record<string, unknown> = {}): string {
  return JSON.stringify({ code: "unknown", summary, details: `${summary}: cause`, ...extra });
}
