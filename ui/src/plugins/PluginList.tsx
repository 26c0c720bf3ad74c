import type { DashboardState, ProgressEvent } from "../lib/types";
import { PluginRow, type PluginRowProps } from "./PluginRow";

/** The row handlers are handed to every row as they are. */
export interface PluginListProps extends Pick<PluginRowProps, "onAction" | "onReleaseNotes"> {
  dashboard: DashboardState | null;
  loading: boolean;
  busyPluginId: string | null;
  /** The running action's last progress, whichever plugin it is for. */
  progress: ProgressEvent | null;
  /** Set while this app's own update installs. */
  actionsLocked: boolean;
}

/**
 * The Plugins page: one row per plugin in catalog order, kept on screen while
 * a reload runs; blank while there is no dashboard.
 */
export function PluginList({
  dashboard,
  loading,
  busyPluginId,
  progress,
  actionsLocked,
  onAction,
  onReleaseNotes,
}: PluginListProps) {
  if (dashboard === null) return null;
  if (dashboard.plugins.length === 0) {
    return loading ? null : (
      <p className="px-6 py-16 text-center text-[13px] text-ink-muted">No plugins in the catalog yet.</p>
    );
  }
  return (
    <ul>
      {dashboard.plugins.map((plugin) => (
        <PluginRow
          key={plugin.pluginId}
          plugin={plugin}
          busy={busyPluginId === plugin.pluginId}
          actionsPaused={dashboard.catalogOffline}
          actionsLocked={actionsLocked}
          progress={progress !== null && progress.pluginId === plugin.pluginId ? progress : null}
          onAction={onAction}
          onReleaseNotes={onReleaseNotes}
        />
      ))}
    </ul>
  );
}
