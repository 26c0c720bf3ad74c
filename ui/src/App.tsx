import { useState } from "react";
import type { CommandError } from "./lib/types";
import { ActivityView } from "./activity/ActivityView";
import { useActivity } from "./activity/useActivity";
import { ErrorBox, NoticeBox, OfflineBanner, UpdateBanner } from "./frame/Banners";
import { Footer } from "./frame/Footer";
import { Header } from "./frame/Header";
import type { PageId } from "./frame/pages";
import { useAppUpdate } from "./frame/useAppUpdate";
import { useDeveloperModeGesture } from "./frame/useDeveloperModeGesture";
import { PluginList } from "./plugins/PluginList";
import { useDashboard } from "./plugins/useDashboard";
import { usePluginAction } from "./plugins/usePluginAction";
import { SettingsView } from "./settings/SettingsView";
import { useSettings } from "./settings/useSettings";

/**
 * The page root. It owns the error box, the notice and the chosen page, wires
 * the hooks that hold the rest of the page's state to the views, and draws the
 * frame: header, banners, one page, footer. Views change nothing themselves;
 * every change goes through a handler here, whose failure lands in the one
 * error box.
 */
export function App() {
  const [error, setError] = useState<CommandError | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [page, setPage] = useState<PageId>("plugins");

  // Each hook makes its start-up call when the page first draws, all at once
  // and in the order of the hooks here: dashboard, preferences, activity,
  // app-update status, then the progress subscription.
  const { dashboard, loading, loadDashboard, reloadDashboard } = useDashboard({ setError });
  const settings = useSettings({ setError, setNotice, setPage, reloadDashboard });
  const activity = useActivity(page);
  const update = useAppUpdate();
  const action = usePluginAction({ setError, setNotice, loadDashboard, loadActivity: activity.loadActivity });
  const countVersionClick = useDeveloperModeGesture(settings.preferences, () => {
    void settings.changeDeveloperMode(true);
  });

  const catalogSource = dashboard?.catalogSource ?? error?.catalogUrl ?? null;
  const channel = dashboard?.channel ?? error?.channel ?? null;
  const offline = dashboard?.catalogOffline ?? false;
  const catalogFailed = !loading && dashboard === null && error !== null;
  const shownPage: PageId = page === "plugins" && catalogFailed ? "settings" : page;
  const actionRunning = action.busyPluginId !== null;
  const updateDisabled = update.updating || actionRunning;
  const startAppUpdate = () => void update.startAppUpdate();

  return (
    <div className="mx-auto flex h-full max-w-3xl flex-col">
      <Header
        shownPage={shownPage}
        pluginsBlocked={catalogFailed}
        onPage={setPage}
        loading={loading}
        onRefresh={() => void loadDashboard()}
      />

      {update.bannerVersion !== null && (
        <UpdateBanner
          version={update.bannerVersion}
          updating={update.updating}
          disabled={updateDisabled}
          onUpdate={startAppUpdate}
          onDismiss={update.dismissAppUpdate}
        />
      )}
      {error && (
        <ErrorBox error={error} canRetry={catalogFailed} loading={loading} onRetry={() => void loadDashboard()} />
      )}
      {notice !== null && <NoticeBox notice={notice} />}
      {offline && shownPage === "plugins" && <OfflineBanner cachedAt={dashboard?.catalogCachedAt ?? null} />}

      <main className="min-h-0 flex-1 overflow-y-auto">
        {shownPage === "activity" && <ActivityView entries={activity.entries} error={activity.error} />}
        {shownPage === "settings" && (
          <SettingsView
            source={catalogSource}
            disabled={actionRunning}
            catalogFailed={catalogFailed}
            onSave={settings.saveCatalogSource}
            channel={channel}
            onChannel={settings.changeChannel}
            preferences={settings.preferences}
            onTheme={(theme) => void settings.changeTheme(theme)}
            onDeveloperMode={(enabled) => void settings.changeDeveloperMode(enabled)}
          />
        )}
        {shownPage === "plugins" && (
          <PluginList
            dashboard={dashboard}
            loading={loading}
            busyPluginId={action.busyPluginId}
            progress={action.progress}
            actionsLocked={update.updating}
            onAction={(id, word, version) => void action.runPluginAction(id, word, version)}
            onReleaseNotes={(id) => void action.showReleaseNotes(id)}
          />
        )}
      </main>

      <Footer
        manager={dashboard?.manager ?? null}
        update={update.status}
        updateMessage={update.message}
        updating={update.updating}
        updateDisabled={updateDisabled}
        onUpdate={startAppUpdate}
        onVersionClick={countVersionClick}
      />
    </div>
  );
}
