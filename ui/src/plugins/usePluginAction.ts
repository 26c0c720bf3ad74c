import { useEffect, useRef, useState } from "react";
import { applyPluginAction, openReleaseNotes, subscribeProgress, type Unlisten } from "../lib/bridge";
import type { CommandError, ProgressEvent } from "../lib/types";
import type { PageMessages } from "../frame/messages";

export interface PluginActionWiring extends PageMessages {
  loadDashboard: () => Promise<boolean>;
  loadActivity: () => Promise<void>;
}

/**
 * The one busy slot of the page: the plugin whose action runs and that
 * action's last progress, followed through the progress event from page start
 * to page end. A second action started meanwhile takes the slot over; the
 * first one to end clears it.
 */
export function usePluginAction({ setError, setNotice, loadDashboard, loadActivity }: PluginActionWiring) {
  const [busyPluginId, setBusyPluginId] = useState<string | null>(null);
  const [progress, setProgress] = useState<ProgressEvent | null>(null);
  // The plugin whose progress events are taken; read by the event handler,
  // so it lives outside the drawn state.
  const runningPluginId = useRef<string | null>(null);

  useEffect(() => {
    let alive = true;
    let unlisten: Unlisten | null = null;
    subscribeProgress((event) => {
      if (!alive || event.pluginId !== runningPluginId.current) return;
      setProgress(event);
    }).then(
      (fn) => {
        if (alive) unlisten = fn;
        else void fn();
      },
      () => {
        // Without the subscription the rows show only their busy labels.
      },
    );
    return () => {
      alive = false;
      if (unlisten) void unlisten();
    };
  }, []);

  /** The row stays busy until the dashboard reload after a good action is over. */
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

  /** Leaves the notice as it is. */
  const showReleaseNotes = async (pluginId: string) => {
    setError(null);
    try {
      await openReleaseNotes(pluginId);
    } catch (e) {
      setError(e as CommandError);
    }
  };

  return { busyPluginId, progress, runPluginAction, showReleaseNotes };
}
