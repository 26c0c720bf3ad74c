import { useCallback, useEffect, useRef, useState } from "react";
import {
  applyPluginAction,
  getActivityLog,
  getAppUpdateStatus,
  getDashboardState,
  getPreferences,
  installAppUpdate,
  openReleaseNotes,
  setCatalogUrl,
  setChannel,
  setDeveloperMode,
  setTheme,
  subscribeProgress,
  type Unlisten,
} from "./lib/bridge";
import { applyTheme, formatCachedAt, readDismissedUpdate, writeDismissedUpdate } from "./lib/format";
import type {
  ActivityEntry,
  AppUpdateStatus,
  Channel,
  CommandError,
  DashboardState,
  Preferences,
  ProgressEvent,
  Theme,
} from "./lib/types";
import { box, detailsBlock, disclosureLine } from "./roles";
import { PluginRow } from "./plugins/PluginRow";
import { ActivityView } from "./activity/ActivityView";
import { SettingsView } from "./settings/SettingsView";

export type PageId = "plugins" | "activity" | "settings";

export const PAGES: { id: PageId; label: string }[] = [
  { id: "plugins", label: "Plugins" },
  { id: "activity", label: "Activity" },
  { id: "settings", label: "Settings" },
];

export const DEV_MODE_CLICKS = 5;
export const DEV_MODE_WINDOW_MS = 3000;

const textButton = "transition-colors duration-150 disabled:opacity-40";

export function App() {
  const [dashboard, setDashboard] = useState<DashboardState | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<CommandError | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busyPluginId, setBusyPluginId] = useState<string | null>(null);
  const [progress, setProgress] = useState<ProgressEvent | null>(null);
  const [page, setPage] = useState<PageId>("plugins");
  const [appUpdate, setAppUpdate] = useState<AppUpdateStatus | null>(null);
  const [updating, setUpdating] = useState(false);
  const [updateMessage, setUpdateMessage] = useState<string | null>(null);
  const [dismissedUpdate, setDismissedUpdate] = useState<string | null>(() => readDismissedUpdate());
  const [activityEntries, setActivityEntries] = useState<ActivityEntry[] | null>(null);
  const [activityError, setActivityError] = useState<string | null>(null);
  const [loadedPreferences, setLoadedPreferences] = useState<Preferences | null>(null);

  const versionClicks = useRef<number[]>([]);
  const runningPluginId = useRef<string | null>(null);
  const alive = useRef(true);

  const loadDashboard = useCallback(async (): Promise<boolean> => {
    setLoading(true);
    try {
      const state = await getDashboardState();
      setDashboard(state);
      setError(null);
      return true;
    } catch (e) {
      setError(e as CommandError);
      return false;
    } finally {
      setLoading(false);
    }
  }, []);

  const loadActivity = useCallback(async (): Promise<void> => {
    try {
      const entries = await getActivityLog();
      setActivityEntries(entries);
      setActivityError(null);
    } catch (e) {
      setActivityError((e as CommandError).summary);
    }
  }, []);

  // Start-up: every call starts at once, none waits for another.
  useEffect(() => {
    alive.current = true;
    void loadDashboard();
    getPreferences()
      .then((prefs) => {
        setLoadedPreferences(prefs);
        applyTheme(prefs.theme);
      })
      .catch(() => {
        // Without preferences, Appearance and the developer-mode gesture stay hidden.
      });
    void loadActivity();
    void getAppUpdateStatus().then((status) => {
      if (alive.current) setAppUpdate(status);
    });
    let unlisten: Unlisten | null = null;
    let gone = false;
    subscribeProgress((event) => {
      if (!alive.current || event.pluginId !== runningPluginId.current) return;
      setProgress(event);
    }).then(
      (fn) => {
        if (gone) void fn();
        else unlisten = fn;
      },
      () => {
        // Without the subscription the rows show only their busy labels.
      },
    );
    return () => {
      alive.current = false;
      gone = true;
      if (unlisten) void unlisten();
    };
  }, [loadDashboard, loadActivity]);

  // The activity list loads again whenever the chosen page changes.
  const shownOnce = useRef(false);
  useEffect(() => {
    if (!shownOnce.current) {
      shownOnce.current = true;
      return;
    }
    void loadActivity();
  }, [page, loadActivity]);

  const catalogSource = dashboard?.catalogSource ?? error?.catalogUrl ?? null;
  const offline = dashboard?.catalogOffline ?? false;
  const catalogFailed = !loading && dashboard === null && error !== null;
  const shownPage: PageId = page === "plugins" && catalogFailed ? "settings" : page;
  const actionRunning = busyPluginId !== null;

  const runPluginAction = async (pluginId: string, action: string, version?: string | null) => {
    runningPluginId.current = pluginId;
    setBusyPluginId(pluginId);
    setProgress({ pluginId, phase: "preparing", bytesReceived: null, bytesTotal: null });
    setError(null);
    setNotice(null);
    try {
      const result = await applyPluginAction(pluginId, action, version ?? null);
      setNotice(result.message);
      await loadDashboard();
    } catch (e) {
      setError(e as CommandError);
    } finally {
      runningPluginId.current = null;
      setProgress(null);
      setBusyPluginId(null);
      void loadActivity();
    }
  };

  const showReleaseNotes = async (pluginId: string) => {
    setError(null);
    try {
      await openReleaseNotes(pluginId);
    } catch (e) {
      setError(e as CommandError);
    }
  };

  const changeCatalogSetting = async (store: () => Promise<void>) => {
    setPage("settings");
    setNotice(null);
    setError(null);
    try {
      await store();
    } catch (e) {
      setError(e as CommandError);
      return;
    }
    setDashboard(null);
    if (await loadDashboard()) setPage("plugins");
  };

  const saveCatalogSource = (url: string | null) => changeCatalogSetting(() => setCatalogUrl(url));
  const changeChannel = (channel: Channel) => changeCatalogSetting(() => setChannel(channel));

  const changeTheme = async (theme: Theme) => {
    setLoadedPreferences((prefs) => (prefs ? { ...prefs, theme } : prefs));
    applyTheme(theme);
    try {
      await setTheme(theme);
    } catch (e) {
      setError(e as CommandError);
    }
  };

  const changeDeveloperMode = async (enabled: boolean) => {
    setNotice(null);
    setError(null);
    try {
      await setDeveloperMode(enabled);
    } catch (e) {
      setError(e as CommandError);
      return;
    }
    try {
      setLoadedPreferences(await getPreferences());
    } catch {
      // The new mode is stored; keep the page in step with it even though the
      // preferences could not be read back.
      setLoadedPreferences((prefs) => (prefs ? { ...prefs, developerMode: enabled } : prefs));
    }
    setNotice(
      enabled
        ? "Developer mode is on. The catalog source is under Settings \u203a Advanced."
        : "Developer mode is off.",
    );
    setDashboard(null);
    await loadDashboard();
  };

  const countVersionClick = () => {
    if (loadedPreferences === null || loadedPreferences.developerMode) return;
    const now = Date.now();
    const clicks = [...versionClicks.current, now].filter((t) => now - t < DEV_MODE_WINDOW_MS);
    versionClicks.current = clicks;
    if (clicks.length >= DEV_MODE_CLICKS) {
      versionClicks.current = [];
      void changeDeveloperMode(true);
    }
  };

  const startAppUpdate = async () => {
    setUpdating(true);
    setUpdateMessage(null);
    const result = await installAppUpdate();
    if (!result.installed) setUpdateMessage(result.message);
    setUpdating(false);
  };

  const dismissAppUpdate = (version: string) => {
    setDismissedUpdate(version);
    writeDismissedUpdate(version);
  };

  const available = appUpdate?.status === "available" ? appUpdate : null;
  const showBanner = available !== null && available.version !== dismissedUpdate;
  const updateDisabled = updating || actionRunning;
  const showFooter =
    dashboard !== null ||
    appUpdate?.status === "available" ||
    appUpdate?.status === "unavailable" ||
    updateMessage !== null;
  const channel = dashboard?.channel ?? error?.channel ?? null;

  return (
    <div className="mx-auto flex h-full max-w-3xl flex-col">
      <header className="flex items-end justify-between border-b border-line px-6 pt-6">
        <nav aria-label="Pages" className="flex gap-6">
          {PAGES.map((tab) => {
            const current = tab.id === shownPage;
            return (
              <button
                key={tab.id}
                type="button"
                aria-current={current ? "page" : undefined}
                disabled={tab.id === "plugins" && catalogFailed}
                onClick={() => setPage(tab.id)}
                className={`-mb-px border-b-2 pb-3 text-[15px] transition-colors duration-150 disabled:opacity-40 ${
                  current
                    ? "border-ink font-semibold text-ink"
                    : "border-transparent text-ink-muted hover:text-ink"
                }`}
              >
                {tab.label}
              </button>
            );
          })}
        </nav>
        {shownPage === "plugins" && (
          <button
            type="button"
            disabled={loading}
            onClick={() => void loadDashboard()}
            className={`pb-3 text-[13px] text-ink-muted hover:text-ink ${textButton}`}
          >
            {loading ? "Refreshing\u2026" : "Refresh"}
          </button>
        )}
      </header>

      {showBanner && (
        <div role="status" className={`${box} py-2.5`}>
          <div className="flex items-baseline justify-between gap-4">
            <p className="text-[13px] text-ink">
              Version {available.version} of this app is available.
            </p>
            <div className="flex items-baseline gap-4">
              <button
                type="button"
                disabled={updateDisabled}
                onClick={() => void startAppUpdate()}
                className={`text-[13px] font-medium text-ink hover:text-ink-muted ${textButton}`}
              >
                {updating ? "Updating\u2026" : "Update"}
              </button>
              <button
                type="button"
                onClick={() => dismissAppUpdate(available.version)}
                className={`text-[13px] text-ink-muted hover:text-ink ${textButton}`}
              >
                Dismiss
              </button>
            </div>
          </div>
        </div>
      )}

      {error && (
        <div role="alert" className={`${box} py-3`}>
          <div className="flex items-baseline justify-between gap-4">
            <p className="text-[13px] text-ink">{error.summary}</p>
            {catalogFailed && (
              <button
                type="button"
                disabled={loading}
                onClick={() => void loadDashboard()}
                className={`shrink-0 text-[13px] font-medium text-ink hover:text-ink-muted ${textButton}`}
              >
                Try again
              </button>
            )}
          </div>
          {typeof error.details === "string" && error.details !== "" && error.details !== error.summary && (
            <details className="mt-1.5">
              <summary className={`text-xs text-ink-muted ${disclosureLine}`}>Details</summary>
              <pre className={detailsBlock}>{error.details}</pre>
            </details>
          )}
        </div>
      )}

      {notice !== null && (
        <div className="mx-6 mb-4 rounded-lg border border-line px-4 py-3">
          <p className="text-[13px] text-ink-muted">{notice}</p>
        </div>
      )}

      {offline && shownPage === "plugins" && (
        <div className={`${box} py-3`}>
          <p className="text-[13px] text-ink">
            {`Couldn't load the catalog. Showing the copy saved ${formatCachedAt(
              dashboard?.catalogCachedAt ?? null,
            )}. Install and update are paused until it loads again. Remove still works.`}
          </p>
        </div>
      )}

      <main className="min-h-0 flex-1 overflow-y-auto">
        {shownPage === "activity" && <ActivityView entries={activityEntries} error={activityError} />}
        {shownPage === "settings" && (
          <SettingsView
            source={catalogSource}
            disabled={actionRunning}
            catalogFailed={catalogFailed}
            onSave={saveCatalogSource}
            channel={channel}
            onChannel={changeChannel}
            preferences={loadedPreferences}
            onTheme={(theme) => void changeTheme(theme)}
            onDeveloperMode={(enabled) => void changeDeveloperMode(enabled)}
          />
        )}
        {shownPage === "plugins" && dashboard !== null && dashboard.plugins.length === 0 && !loading && (
          <p className="px-6 py-16 text-center text-[13px] text-ink-muted">No plugins in the catalog yet.</p>
        )}
        {shownPage === "plugins" && dashboard !== null && dashboard.plugins.length > 0 && (
          <ul>
            {dashboard.plugins.map((plugin) => (
              <PluginRow
                key={plugin.pluginId}
                plugin={plugin}
                busy={busyPluginId === plugin.pluginId}
                actionsPaused={offline}
                actionsLocked={updating}
                progress={progress !== null && progress.pluginId === plugin.pluginId ? progress : null}
                onAction={(id, action, version) => void runPluginAction(id, action, version)}
                onReleaseNotes={(id) => void showReleaseNotes(id)}
              />
            ))}
          </ul>
        )}
      </main>

      {showFooter && (
        <footer className="border-t border-line px-6 py-3 text-xs text-ink-muted">
          {dashboard !== null && (
            <p onClick={countVersionClick}>
              Version {dashboard.manager.appVersion} · {dashboard.manager.platform} {dashboard.manager.arch}
            </p>
          )}
          {available !== null && (
            <p className={dashboard !== null ? "mt-1.5" : undefined}>
              App version {available.version} is available.{" "}
              <button
                type="button"
                disabled={updateDisabled}
                onClick={() => void startAppUpdate()}
                className={`text-ink-muted hover:text-ink ${textButton}`}
              >
                {updating ? "Updating\u2026" : "Update"}
              </button>
            </p>
          )}
          {appUpdate?.status === "unavailable" && (
            <p className={dashboard !== null ? "mt-1.5" : undefined}>Could not check for an app update.</p>
          )}
          {updateMessage !== null && <p className="mt-1.5">{updateMessage}</p>}
        </footer>
      )}
    </div>
  );
}
